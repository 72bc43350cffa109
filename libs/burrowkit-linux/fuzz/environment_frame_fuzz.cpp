// BKENV as the helper reads it. For every input: no read past the input, an error has a
// message; an accepted frame holds valid, distinct names within the limits, and the
// module's writer turns it back into a frame that reads the same.
#include "burrowkit/channel/environment_frame.hpp"
#include "frame_fuzz_driver.hpp"

using namespace burrowkit::channel;

const char* const kFuzzTargetName = "environment_frame_fuzz";

void fuzz_one(std::string_view bytes) {
  MemoryReader reader(bytes);
  auto variables = environment::read_environment(reader);
  if (!variables) {
    FUZZ_CHECK(!variables.error().message().empty());
    return;
  }
  FUZZ_CHECK(variables->size() <= kMaxEnvironmentEntries);
  for (const auto& [name, value] : *variables) {
    FUZZ_CHECK(environment::validate_environment_entry(name, value).has_value());
  }
  StringWriter out;
  FUZZ_CHECK(environment_transport::write_environment(out, *variables).has_value());
  FUZZ_CHECK(out.bytes().size() == bytes.size() - reader.remaining());
  MemoryReader again(out.bytes());
  auto reread = environment::read_environment(again);
  FUZZ_CHECK(reread.has_value() && *reread == *variables && again.remaining() == 0);
}

std::vector<std::string> fuzz_seeds() {
  std::vector<std::string> seeds;
  for (const EnvironmentMap& map :
       {EnvironmentMap{{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}, {"EMPTY", ""}},
        EnvironmentMap{}, EnvironmentMap{{"A", "1"}}}) {
    StringWriter out;
    (void)environment_transport::write_environment(out, map);
    seeds.push_back(out.bytes());
  }
  return seeds;
}
