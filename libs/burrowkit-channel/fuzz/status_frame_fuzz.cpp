// BKSTATUS as the module reads it. For every input: no read past the input; an empty
// input and only an empty input is the missing frame; an accepted frame encodes back to
// exactly the bytes that were read. The mutation build also runs the public reader and
// checks that it agrees and that its error renders.
#include "burrowkit/channel/helper_failure.hpp"
#include "frame_core.hpp"
#include "frame_fuzz_driver.hpp"

#ifdef BURROWKIT_FRAME_FUZZ_MAIN
#include "burrowkit/channel/status_frame.hpp"
#endif

using namespace burrowkit::channel;

const char* const kFuzzTargetName = "status_frame_fuzz";

void fuzz_one(std::string_view bytes) {
  using K = core::StatusOutcome::Kind;
  core::SpanSource source(bytes);
  auto outcome = core::decode_status(source);
  std::string_view consumed = bytes.substr(0, bytes.size() - source.remaining());
  FUZZ_CHECK((outcome.kind == K::MissingFrame) == bytes.empty());
  if (outcome.kind == K::WaitStatus) FUZZ_CHECK(consumed == core::encode_status(outcome.status));
  if (outcome.kind == K::RuntimeFailure) {
    FUZZ_CHECK(runtime_failure_kind_from_code(outcome.code).has_value());
    FUZZ_CHECK(consumed == core::encode_runtime_failure(outcome.code, outcome.raw_os_error));
  }
#ifdef BURROWKIT_FRAME_FUZZ_MAIN
  MemoryReader reader(bytes);
  auto status = status_transport::read_status(reader);
  FUZZ_CHECK(status.has_value() ==
             (outcome.kind == K::WaitStatus || outcome.kind == K::RuntimeFailure));
  if (!status) FUZZ_CHECK(!status.error().message().empty());
#endif
}

std::vector<std::string> fuzz_seeds() {
  return {core::encode_status(3 << 8), core::encode_status(9),
          core::encode_runtime_failure(2, std::nullopt), core::encode_runtime_failure(1, 2)};
}
