// BKSTATUS as the module reads it. For every input: no read past the input, an error
// has a message, an empty input is the missing frame; an accepted frame re-encodes to
// exactly the bytes that were read.
#include "burrowkit/channel/status_frame.hpp"
#include "frame_fuzz_driver.hpp"

using namespace burrowkit::channel;

const char* const kFuzzTargetName = "status_frame_fuzz";

void fuzz_one(std::string_view bytes) {
  MemoryReader reader(bytes);
  auto status = status_transport::read_status(reader);
  if (!status) {
    FUZZ_CHECK(!status.error().message().empty());
    FUZZ_CHECK((status.error().kind() == StatusFrameError::Kind::MissingFrame) == bytes.empty());
    return;
  }
  StringWriter again;
  if (auto* raw = std::get_if<RawWaitStatus>(&*status)) {
    (void)status_frame::write_command_status(again, raw->value);
  } else {
    const auto& failure = std::get<LinuxHelperRuntimeFailure>(*status);
    FUZZ_CHECK(runtime_failure_kind_from_code(static_cast<std::uint16_t>(failure.kind)));
    (void)status_frame::write_runtime_failure(again, failure.kind, failure.raw_os_error);
  }
  FUZZ_CHECK(again.bytes() == bytes.substr(0, bytes.size() - reader.remaining()));
}

std::vector<std::string> fuzz_seeds() {
  StringWriter exited, signalled, failed;
  (void)status_frame::write_command_status(exited, 3 << 8);
  (void)status_frame::write_command_status(signalled, 9);
  (void)status_frame::write_runtime_failure(failed, LinuxHelperRuntimeFailureKind::TraceSupervision,
                                            std::nullopt);
  return {exited.bytes(), signalled.bytes(), failed.bytes()};
}
