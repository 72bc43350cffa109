// BKSETUP as the module reads it, and the release marker as the helper reads it. For
// every input: no read past the input; a ready frame is exactly the helper's ready
// bytes; a rejection carries a known kind and re-encodes to the bytes that were read.
#include "burrowkit/channel/setup_frame.hpp"
#include "frame_fuzz_driver.hpp"

using namespace burrowkit::channel;

const char* const kFuzzTargetName = "setup_frame_fuzz";

void fuzz_one(std::string_view bytes) {
  MemoryReader reader(bytes);
  auto result = setup_transport::read_setup_result(reader);
  std::string_view consumed = bytes.substr(0, bytes.size() - reader.remaining());
  if (result) {
    StringWriter ready;
    (void)setup_frame::write_ready(ready);
    FUZZ_CHECK(consumed == ready.bytes());
  } else {
    const auto& error = result.error();
    FUZZ_CHECK(!error.message().empty());
    if (error.kind() == SetupHandshakeError::Kind::HelperRejected) {
      const auto& failure = *error.failure();
      FUZZ_CHECK(setup_failure_kind_from_code(static_cast<std::uint16_t>(failure.kind)));
      FUZZ_CHECK(!failure.raw_os_error || *failure.raw_os_error != kNoOsError);
      StringWriter again;
      (void)setup_frame::write_failure(again, failure.kind, failure.raw_os_error);
      FUZZ_CHECK(consumed == again.bytes());
    }
  }
  MemoryReader marker(bytes);
  auto release = setup_frame::read_release(marker);
  FUZZ_CHECK(release.has_value() == (bytes.size() >= 3));
  if (release) FUZZ_CHECK(*release == bytes.starts_with("run"));
}

std::vector<std::string> fuzz_seeds() {
  StringWriter ready, rejected, no_errno;
  (void)setup_frame::write_ready(ready);
  (void)setup_frame::write_failure(rejected, LinuxHelperSetupFailureKind::ParentDeathSignal, 1);
  (void)setup_frame::write_failure(no_errno, LinuxHelperSetupFailureKind::LocalIpcFrame,
                                   std::nullopt);
  return {ready.bytes(), rejected.bytes(), no_errno.bytes(), "run"};
}
