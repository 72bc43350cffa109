// Cost of one filesystem access decision on a realistic large policy, and of glob
// matching per path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "burrowkit/policy/filesystem.hpp"

namespace {

using namespace burrowkit::policy;

// The same abort-on-error unwrap as in the other benchmarks, fixed to PolicyError.
template <class T>
T must(std::expected<T, PolicyError> result) {
  if (!result) std::abort();
  return std::move(*result);
}

// Registers a root, two workspace roots, two minimal paths and a tmpdir. The probe paths below
// start under /w, under /home/u/other-project, or under none of these.
PathResolutionContext bench_context() {
  auto context = PathResolutionContext::create();
  context = must(std::move(context).with_root("/"));
  context = must(std::move(context).with_workspace_root("/w"));
  context = must(std::move(context).with_workspace_root("/home/u/other-project"));
  context = must(std::move(context).with_minimal_path("/usr"));
  context = must(std::move(context).with_minimal_path("/etc"));
  context = must(std::move(context).with_tmpdir("/tmp/u"));
  return context;
}

// 200 selector rules (absolute and workspace, reads and writes, some with read-only
// subpaths) and 20 deny globs.
FilesystemPolicy bench_policy() {
  // Counts: 3 base rules plus 197 loop rules make 200 selector rules, and 5 plus 15 globs make the
  // 20 deny rules.
  FilesystemPolicy policy = FilesystemPolicy::restricted();
  auto add = [&policy](FilesystemTarget target, AccessMode access) {
    policy = must(
        std::move(policy).with_rule(must(FilesystemRule::from_target(std::move(target), access))));
  };
  add(PathSelector::minimal(), AccessMode::Read);
  add(PathSelector::workspace_root(), AccessMode::Write);
  add(PathSelector::tmpdir(), AccessMode::Write);
  for (int i = 0; i < 197; ++i) {
    const std::string n = std::to_string(i);
    // i % 3 picks the rule kind: 0 gives an absolute read of /srv/dataN/shared, 1 a workspace read
    // of src/moduleN, and 2 a writable /srv/cacheN with a read-only pinned subpath. For example,
    // i=151 gives 151 % 3 = 1, so src/module151, the rule the workspace probe falls under.
    if (i % 3 == 0) {
      add(must(PathSelector::absolute("/srv/data" + n + "/shared")), AccessMode::Read);
    } else if (i % 3 == 1) {
      add(must(PathSelector::workspace("src/module" + n)), AccessMode::Read);
    } else {
      // Built separately because the read-only subpath has to be attached before the rule is added
      // to the policy.
      FilesystemRule rule = must(FilesystemRule::from_target(
          must(PathSelector::absolute("/srv/cache" + n)), AccessMode::Write));
      rule = must(std::move(rule).with_read_only_subpath(
          must(PathSelector::absolute("/srv/cache" + n + "/pinned"))));
      policy = must(std::move(policy).with_rule(std::move(rule)));
    }
  }
  // Relative globs, one of them with a brace alternation.
  const char* globs[] = {"**/*.pem", "**/*.key", "**/.env", "**/.env.*", "**/id_{rsa,ed25519}"};
  for (const char* g : globs) add(must(PathPattern::create(g, false)), AccessMode::Deny);
  for (int i = 0; i < 15; ++i) {
    add(must(PathPattern::create("/home/*/.secret" + std::to_string(i) + "/**", true)),
        AccessMode::Deny);
  }
  return policy;
}

void run_access(benchmark::State& state, const char* path) {
  // The policy and context are built once per run, so only the decision itself is timed.
  const FilesystemPolicy policy = bench_policy();
  const PathResolutionContext context = bench_context();
  for (auto _ : state) {
    auto access = policy.access_for_path(path, context);
    benchmark::DoNotOptimize(access);
  }
}

void BM_AccessForPath_WorkspaceFile(benchmark::State& state) {
  run_access(state, "/w/src/module151/nested/dir/file.rs");
}
void BM_AccessForPath_DeniedByGlob(benchmark::State& state) {
  run_access(state, "/w/config/deploy/server.key");
}
void BM_AccessForPath_Unmatched(benchmark::State& state) {
  // /opt lies under no registered root and under no absolute selector in the policy.
  run_access(state, "/opt/vendor/lib/libthing.so.1");
}
BENCHMARK(BM_AccessForPath_WorkspaceFile);
BENCHMARK(BM_AccessForPath_DeniedByGlob);
BENCHMARK(BM_AccessForPath_Unmatched);

void run_glob(benchmark::State& state, const char* pattern, bool absolute, const char* path) {
  const PathPattern compiled = must(PathPattern::create(pattern, absolute));
  const PathResolutionContext context = bench_context();
  for (auto _ : state) {
    bool matched = compiled.matches(path, context);
    benchmark::DoNotOptimize(matched);
  }
}

void BM_GlobMatch_AbsoluteRecursive(benchmark::State& state) {
  run_glob(state, "/home/*/.ssh/**", true, "/home/u/.ssh/keys/old/id_rsa");
}
void BM_GlobMatch_WorkspaceAlternation(benchmark::State& state) {
  run_glob(state, "**/*.{pem,key,crt}", false, "/home/u/other-project/a/b/c/d/server.crt");
}
void BM_GlobMatch_NoMatchDeepPath(benchmark::State& state) {
  // A deep path with no node_modules component, so the pattern fails only after the whole path has
  // been examined.
  run_glob(state, "**/node_modules/**/*.js", false,
           "/w/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/readme.md");
}
void BM_GlobMatch_HostileStars(benchmark::State& state) {
  // The path contains no 'b', so no way of dividing the a's among the ten stars can satisfy the
  // pattern. This measures the matcher on a many-star pattern that must fail.
  run_glob(state, "/x/*a*a*a*a*a*a*a*a*a*a*b", true,
           "/x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
}
BENCHMARK(BM_GlobMatch_AbsoluteRecursive);
BENCHMARK(BM_GlobMatch_WorkspaceAlternation);
BENCHMARK(BM_GlobMatch_NoMatchDeepPath);
BENCHMARK(BM_GlobMatch_HostileStars);

}  // namespace
