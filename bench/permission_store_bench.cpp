// The permission store's three everyday calls on stores of 1,000 and 10,000 grants. Every
// call reads and parses the whole file (and `put` rewrites it), so the cost grows with the
// store; the "without flush" variant of `put` shows how much of it is the disk, and the
// serialization benchmark how much is writing JSON text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/permissions/store.hpp"
#include "burrowkit/permissions/store_file.hpp"

namespace {

using namespace burrowkit::permissions;

PermissionRequest request_number(int i) {
  const std::string n = std::to_string(i);
  auto capabilities = PermissionSet{}
                          .with_filesystem({FilesystemOperation::Read, "/home/user/project-" + n})
                          .with_filesystem({FilesystemOperation::Write, "/tmp/build-" + n})
                          .with_network({"api" + n + ".example.com"})
                          .with_child_process({"/usr/bin/git"});
  return PermissionRequest::create("tool-" + n, "1.2.3", std::string(64, 'a'), std::string(64, 'b'),
                                   PlatformId::Linux, "x86_64", std::move(capabilities))
      .value();
}

PermissionGrant grant_for(const PermissionRequest& request) {
  return GrantAuthority{}
      .approve_with(request, request.capabilities(), PermissionScope::Persistent, std::nullopt)
      .value();
}

StoreDocument document_of(int count) {
  StoreDocument document;
  for (int i = 0; i < count; ++i) {
    auto request = request_number(i);
    auto grant = grant_for(request);
    document.grants.emplace(
        request.digest(),
        StoredGrant{grant.request_digest, request.tool_id(), request.tool_version(),
                    request.manifest_digest(), request.config_digest(), request.platform(),
                    request.architecture(), grant.approved, grant.scope, grant.expires_at,
                    grant.issued_at});
  }
  return document;
}

// A store file of `count` grants in a private directory, removed at the end.
class StoreFixture {
 public:
  explicit StoreFixture(int count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ + "/grants.json";
    if (!write_document(path_, document_of(count))) std::abort();
  }
  ~StoreFixture() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

class NoFlush final : public StoreSystem {
 public:
  int fsync(int) const override { return 0; }
};

void BM_Get(benchmark::State& state) {
  StoreFixture fixture(static_cast<int>(state.range(0)));
  auto store = PermissionStore::open(fixture.path()).value();
  auto request = request_number(static_cast<int>(state.range(0) / 2));
  for (auto _ : state) {
    auto grant = store.get(request);
    if (!grant || !*grant) state.SkipWithError("grant not found");
    benchmark::DoNotOptimize(grant);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(fixture.path())));
}

void put_benchmark(benchmark::State& state, std::shared_ptr<const StoreSystem> system) {
  StoreFixture fixture(static_cast<int>(state.range(0)));
  auto store = system ? PermissionStore::open(fixture.path(), system).value()
                      : PermissionStore::open(fixture.path()).value();
  // Replaces an existing grant, so the store keeps its size.
  auto request = request_number(static_cast<int>(state.range(0) / 2));
  auto grant = grant_for(request);
  for (auto _ : state) {
    if (!store.put(grant, request)) state.SkipWithError("put failed");
  }
}

void BM_Put(benchmark::State& state) { put_benchmark(state, nullptr); }
void BM_PutWithoutFlush(benchmark::State& state) {
  put_benchmark(state, std::make_shared<NoFlush>());
}

void BM_ListPage50(benchmark::State& state) {
  StoreFixture fixture(static_cast<int>(state.range(0)));
  auto store = PermissionStore::open(fixture.path()).value();
  // A page from the middle of the listing, reached with a cursor.
  auto document = read_document(fixture.path()).value();
  auto middle = std::next(document.grants.begin(), static_cast<long>(document.grants.size() / 2));
  GrantPageCursor cursor(canonical_digest(document), GrantId::from_hex(middle->first).value());
  auto request = GrantPageRequest::create(50, cursor).value();
  for (auto _ : state) {
    auto page = store.list_page(request);
    if (!page || page->entries.size() != 50) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}

// The serialization alone, without the disk or the parser: the indented text that `put`
// writes and the compact text that a listing hashes, both built on the JSON string writer.
void BM_SerializeDocument(benchmark::State& state) {
  const StoreDocument document = document_of(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto pretty = format_store_document(document);
    auto compact = to_compact_json(document);
    if (!pretty || !compact) state.SkipWithError("serialization failed");
    bytes += pretty->size() + compact->size();
    benchmark::DoNotOptimize(pretty);
    benchmark::DoNotOptimize(compact);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Get)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Put)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutWithoutFlush)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPage50)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeDocument)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
