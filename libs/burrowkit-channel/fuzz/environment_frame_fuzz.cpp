// BKENV as the helper reads it. For every input: no read past the input; an accepted
// frame holds valid, distinct names within the limits, and the module's encoding of it
// reads back the same. The mutation build also runs the public reader and checks that
// it agrees and that its error renders.
#include "frame_core.hpp"
#include "frame_fuzz_driver.hpp"

#ifdef BURROWKIT_FRAME_FUZZ_MAIN
#include "burrowkit/channel/environment_frame.hpp"
#endif

using namespace burrowkit::channel;

const char* const kFuzzTargetName = "environment_frame_fuzz";

void fuzz_one(std::string_view bytes) {
  core::SpanSource source(bytes);
  core::Variables variables;
  core::EnvironmentFailure failure;
  bool accepted = core::decode_environment(source, &variables, &failure);
  if (accepted) {
    FUZZ_CHECK(core::check_environment_limits(variables, &failure));
    for (const auto& [name, value] : variables) {
      FUZZ_CHECK(core::check_environment_entry(name, value, &failure));
    }
    std::string encoded = core::encode_environment(variables).bytes();
    FUZZ_CHECK(encoded.size() == bytes.size() - source.remaining());
    core::SpanSource again(encoded);
    core::Variables reread;
    FUZZ_CHECK(core::decode_environment(again, &reread, &failure));
    FUZZ_CHECK(reread == variables && again.remaining() == 0);
  }
#ifdef BURROWKIT_FRAME_FUZZ_MAIN
  MemoryReader reader(bytes);
  auto read = environment::read_environment(reader);
  FUZZ_CHECK(read.has_value() == accepted);
  if (!read) FUZZ_CHECK(!read.error().message().empty());
#endif
}

std::vector<std::string> fuzz_seeds() {
  std::vector<std::string> seeds;
  for (const core::Variables& map :
       {core::Variables{{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}, {"EMPTY", ""}},
        core::Variables{}, core::Variables{{"A", "1"}}}) {
    seeds.push_back(core::encode_environment(map).bytes());
  }
  return seeds;
}
