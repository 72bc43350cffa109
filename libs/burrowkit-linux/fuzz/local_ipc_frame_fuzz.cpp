// BKIPC as the helper reads it. For every input: no read past the input, an error has a
// message; a frame that is accepted is a valid policy, and writing that policy again
// gives exactly the bytes that were read.
#include "burrowkit/channel/local_ipc.hpp"
#include "frame_fuzz_driver.hpp"

using namespace burrowkit::channel;

const char* const kFuzzTargetName = "local_ipc_frame_fuzz";

void fuzz_one(std::string_view bytes) {
  MemoryReader reader(bytes);
  auto policy = local_ipc::read_frame(reader);
  if (!policy) {
    FUZZ_CHECK(!policy.error().message().empty());
    return;
  }
  FUZZ_CHECK(policy->validate().has_value());
  StringWriter out;
  FUZZ_CHECK(local_ipc::write_frame(out, *policy).has_value());
  FUZZ_CHECK(out.bytes() == bytes.substr(0, bytes.size() - reader.remaining()));
  // The decision rule: an allowed entry always wins; the default decides the rest.
  for (const auto& path : policy->allowed) FUZZ_CHECK(policy->allows(path));
  for (const auto& path : policy->denied) FUZZ_CHECK(!policy->allows(path));
  FUZZ_CHECK(policy->allows("/not/listed/anywhere/\x01") == policy->default_allow);
}

std::vector<std::string> fuzz_seeds() {
  std::vector<std::string> seeds;
  for (const LocalIpcPolicy& policy :
       {LocalIpcPolicy{{"/run/a.sock", "/tmp/b"}, {"/var/c"}, false},
        LocalIpcPolicy{{}, {"/x"}, true}, LocalIpcPolicy{{}, {}, true}}) {
    StringWriter out;
    (void)local_ipc::write_frame(out, policy);
    seeds.push_back(out.bytes());
  }
  return seeds;
}
