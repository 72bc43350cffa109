// BKSETUP as the module reads it. For every input: no read past the input; a ready
// frame is exactly the helper's ready bytes; a rejection carries a known kind and
// encodes back to the bytes that were read. The mutation build also runs the public
// reader and the release-marker reader.
#include "burrowkit/channel/helper_failure.hpp"
#include "frame_core.hpp"
#include "frame_fuzz_driver.hpp"

#ifdef BURROWKIT_FRAME_FUZZ_MAIN
#include "burrowkit/channel/setup_frame.hpp"
#endif

using namespace burrowkit::channel;

const char* const kFuzzTargetName = "setup_frame_fuzz";

void fuzz_one(std::string_view bytes) {
  using K = core::SetupOutcome::Kind;
  core::SpanSource source(bytes);
  auto outcome = core::decode_setup(source);
  std::string_view consumed = bytes.substr(0, bytes.size() - source.remaining());
  if (outcome.kind == K::Ready) FUZZ_CHECK(consumed == core::encode_setup_ready());
  if (outcome.kind == K::Rejected) {
    FUZZ_CHECK(setup_failure_kind_from_code(outcome.code).has_value());
    FUZZ_CHECK(!outcome.raw_os_error || *outcome.raw_os_error != kNoOsError);
    FUZZ_CHECK(consumed == core::encode_setup_failure(outcome.code, outcome.raw_os_error));
  }
  if (outcome.kind == K::InvalidFailureCode) {
    FUZZ_CHECK(!setup_failure_kind_from_code(outcome.code).has_value());
  }
  if (outcome.kind == K::InvalidResultTag) FUZZ_CHECK(outcome.tag > 1);
#ifdef BURROWKIT_FRAME_FUZZ_MAIN
  MemoryReader reader(bytes);
  auto result = setup_transport::read_setup_result(reader);
  FUZZ_CHECK(result.has_value() == (outcome.kind == K::Ready));
  if (!result) FUZZ_CHECK(!result.error().message().empty());
  MemoryReader marker(bytes);
  auto release = setup_frame::read_release(marker);
  FUZZ_CHECK(release.has_value() == (bytes.size() >= 3));
  if (release) FUZZ_CHECK(*release == bytes.starts_with("run"));
#endif
}

std::vector<std::string> fuzz_seeds() {
  return {core::encode_setup_ready(), core::encode_setup_failure(4, 1),
          core::encode_setup_failure(13, std::nullopt), "run"};
}
