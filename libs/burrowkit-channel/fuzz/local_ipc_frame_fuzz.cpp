// BKIPC as the helper reads it. For every input: no read past the input; an accepted
// frame holds lists that pass the policy checks, and encoding them again gives exactly
// the bytes that were read. The mutation build also runs the public reader and checks
// that it agrees and that its error renders.
#include "frame_core.hpp"
#include "frame_fuzz_driver.hpp"

#ifdef BURROWKIT_FRAME_FUZZ_MAIN
#include "burrowkit/channel/local_ipc.hpp"
#endif

using namespace burrowkit::channel;

const char* const kFuzzTargetName = "local_ipc_frame_fuzz";

void fuzz_one(std::string_view bytes) {
  core::SpanSource source(bytes);
  core::LocalIpcLists lists;
  core::LocalIpcFailure failure;
  bool accepted = core::decode_local_ipc(source, &lists, &failure);
  FUZZ_CHECK(source.remaining() <= bytes.size());
  if (accepted) {
    FUZZ_CHECK(core::check_local_ipc_lists(lists.allowed, lists.denied, &failure));
    FUZZ_CHECK(core::encode_local_ipc(lists).bytes() ==
               bytes.substr(0, bytes.size() - source.remaining()));
  }
#ifdef BURROWKIT_FRAME_FUZZ_MAIN
  MemoryReader reader(bytes);
  auto policy = local_ipc::read_frame(reader);
  FUZZ_CHECK(policy.has_value() == accepted);
  if (!policy) {
    FUZZ_CHECK(!policy.error().message().empty());
    return;
  }
  for (const auto& path : policy->allowed) FUZZ_CHECK(policy->allows(path));
  for (const auto& path : policy->denied) FUZZ_CHECK(!policy->allows(path));
  FUZZ_CHECK(policy->allows("/not/listed/anywhere/\x01") == policy->default_allow);
#endif
}

std::vector<std::string> fuzz_seeds() {
  std::vector<std::string> seeds;
  for (const core::LocalIpcLists& lists :
       {core::LocalIpcLists{{"/run/a.sock", "/tmp/b"}, {"/var/c"}, false},
        core::LocalIpcLists{{}, {"/x"}, true}, core::LocalIpcLists{{}, {}, true}}) {
    seeds.push_back(core::encode_local_ipc(lists).bytes());
  }
  return seeds;
}
