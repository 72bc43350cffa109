// Profile files: what a host reads when it names one, what it refuses without showing a
// byte of it, and the files every launch of the process then keeps from its command.
#include "burrowkit/runtime/profile_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/base/os_error.hpp"
#include "burrowkit/base/quote.hpp"
#include "burrowkit/path/lexical.hpp"
#include "burrowkit/permissions/store.hpp"
#include "burrowkit/permissions/store_file.hpp"

namespace burrowkit::runtime {
namespace {

constexpr std::string_view kSecret = "root:$y$j9T$S3CR3T:19000:0:99999:7:::\n";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bk-profile-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Opens `fifo` for writing once `limit` has passed, which ends a read that blocked on it.
class FifoUnblocker {
 public:
  FifoUnblocker(std::string fifo, std::chrono::seconds limit)
      : thread_([this, fifo = std::move(fifo), limit] {
          std::unique_lock lock(mutex_);
          if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoUnblocker() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

TEST(ProfileFile, ReadsRegularFilesAndLinksToThem) {
  TempDir dir;
  const std::string file = write(dir / "burrowkit.toml", "default_profile = \"p\"\n");
  std::filesystem::create_symlink(file, dir / "linked.toml");
  for (const std::string& path : {file, dir / "linked.toml"}) {
    auto text = read_profile_file(path);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "default_profile = \"p\"\n");
  }
}

TEST(ProfileFile, RefusesWhatIsNoProfileWithoutShowingIt) {
  TempDir dir;
  const std::string fifo = dir / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir / "large.toml";
  std::filesystem::resize_file(write(large, ""), kProfileFileSizeLimit + 1);
  const std::string at_limit = dir / "limit.toml";
  std::filesystem::resize_file(write(at_limit, ""), kProfileFileSizeLimit);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.toml");
  // A regular file whose size says nothing and whose content has no end.
  std::filesystem::create_symlink("/proc/self/pagemap", dir / "endless.toml");
  const std::string latin = write(dir / "latin.toml", std::string(kSecret) + "x = '\xe9'\n");
  const auto named = [](const std::string& path, const char* what) {
    return "profile file " + base::quoted(path) + " " + what;
  };
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {fifo, named(fifo, "is not a regular file")},
      {dir / "zero.toml", named(dir / "zero.toml", "is not a regular file")},
      {dir / "", named(dir / "", "is not a regular file")},
      {large, named(large, "is larger than 16 MiB")},
      {dir / "endless.toml", named(dir / "endless.toml", "is larger than 16 MiB")},
      {latin, named(latin, "is not UTF-8 text")},
      {dir / "missing.toml", "No such file or directory (os error 2)"},
      {std::string("/tmp/a\0b", 8), "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    const FifoUnblocker unblocker(fifo, std::chrono::seconds(10));
    const auto started = std::chrono::steady_clock::now();
    auto text = read_profile_file(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.path;
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().message(), c.message);
  }
  // Up to the limit is a profile's business (an empty one is refused later, as text).
  auto zeros = read_profile_file(at_limit);
  ASSERT_TRUE(zeros) << zeros.error().message();
  EXPECT_EQ(zeros->size(), kProfileFileSizeLimit);
}

bool contains(const std::vector<linux_backend::HostTrustedFile>& files, const std::string& path,
              bool hidden, bool created) {
  return std::any_of(files.begin(), files.end(), [&](const linux_backend::HostTrustedFile& file) {
    return file.path == path && file.hidden == hidden && static_cast<bool>(file.create) == created;
  });
}

TEST(ProfileFile, EveryLaunchKeepsTheProfilesUsedAndTheStoresOpened) {
  TempDir dir;
  const std::string profile = write(dir / "burrowkit.toml", "x = 1\n");
  const std::string only_read = write(dir / "only-read.toml", "x = 1\n");
  const std::string store = dir / "state/grants.json";
  ASSERT_TRUE(read_profile_file(profile));
  remember_profile_file(profile);
  ASSERT_TRUE(read_profile_file(only_read));
  ASSERT_TRUE(permissions::PermissionStore::open(store));
  const auto files = host_trusted_files();
  EXPECT_TRUE(contains(files, profile, false, false));
  EXPECT_FALSE(contains(files, only_read, false, false));
  EXPECT_TRUE(contains(files, store, false, true));
  EXPECT_TRUE(contains(files, permissions::store_lock_path(store), true, true));
  EXPECT_TRUE(contains(files, permissions::store_temporary_directory(store), true, true));
  // Making a store the launch would keep makes its directory's files, never grants.
  std::filesystem::create_directories(dir / "state");
  for (const auto& file : files) {
    if (file.path == store) file.create();
  }
  auto opened = permissions::PermissionStore::open(store);
  ASSERT_TRUE(opened);
  auto page = opened->list_page(*permissions::GrantPageRequest::create(10));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->entries.empty());
  EXPECT_TRUE(std::filesystem::exists(permissions::store_lock_path(store)));
  EXPECT_TRUE(std::filesystem::is_directory(permissions::store_temporary_directory(store)));
}

// A launch refuses to keep a path with "..": the file is kept as the path it was read
// through named it, resolved then.
TEST(ProfileFile, TheFileReadIsKeptAbsoluteWithoutParentSteps) {
  TempDir dir;
  const std::string base = std::filesystem::canonical(dir / "").string();
  for (const char* directory : {"/x", "/w", "/deep/x", "/deep/w"}) {
    std::filesystem::create_directories(base + directory);
  }
  const std::string profile = write(base + "/x/p.toml", "x = 1\n");
  // A ".." after a link leaves the link's target, as the system reads it.
  const std::string beyond_link = write(base + "/deep/x/p.toml", "x = 1\n");
  std::filesystem::create_directory_symlink(base + "/deep/w", base + "/link");
  struct Case {
    std::string current_directory;
    std::string named;
    std::string kept;
  };
  const Case cases[] = {
      {"/", base + "/w/../x/p.toml", profile},
      {"/", base + "/./x//p.toml", profile},
      {"/", base + "/w/../../" + std::filesystem::path(base).filename().string() + "/x/p.toml",
       profile},
      {base + "/w", "../x/p.toml", profile},
      {base + "/x", "p.toml", profile},
      {"/", base + "/link/../x/p.toml", beyond_link},
  };
  const std::filesystem::path previous = std::filesystem::current_path();
  for (const Case& c : cases) {
    std::filesystem::current_path(c.current_directory);
    ASSERT_TRUE(read_profile_file(c.named)) << c.named;
    remember_profile_file(c.named);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(contains(host_trusted_files(), c.kept, false, false)) << c.named;
  }
  for (const auto& file : host_trusted_files()) {
    EXPECT_FALSE(path::contains_parent_traversal(file.path)) << file.path;
    EXPECT_TRUE(file.path.starts_with('/')) << file.path;
  }
}

// A missing bytecode cache is made before a launch keeps it: through the links of the
// host's own that lead to it, never through one a command or another user could have put
// on the way.
TEST(ProfileFile, AMissingCacheIsMadeThroughTheHostsOwnLinksOnly) {
  TempDir dir;
  const std::string base = std::filesystem::canonical(dir / "").string();
  for (const char* directory : {"/data", "/elsewhere", "/ws"}) {
    std::filesystem::create_directories(base + directory);
  }
  std::filesystem::create_directory_symlink(base + "/data", base + "/home");
  std::filesystem::create_directory_symlink("./data/../data", base + "/relative");
  std::filesystem::create_directory_symlink(base + "/none", base + "/dangling");
  // Left by a command in a place a sandbox of the process may write.
  remember_sandbox_writable_directories({base + "/ws"});
  std::filesystem::create_directory_symlink(base + "/elsewhere", base + "/ws/planted");
  // Another local user's, where the test may give it away.
  std::filesystem::create_directory_symlink(base + "/elsewhere", base + "/foreign");
  const bool foreign =
      ::lchown((base + "/foreign").c_str(), 65534, 65534) == 0 && ::geteuid() != 65534;
  struct Case {
    std::string named;
    std::string made;  // empty: refused, nothing made
  };
  std::vector<Case> cases = {
      {base + "/home/cache/pyc", base + "/data/cache/pyc"},
      {base + "/relative/other/pyc", base + "/data/other/pyc"},
      // Refused as every link on the way was: ENOTDIR.
      {base + "/ws/planted/pyc", ""},
      {base + "/dangling/pyc", ""},
  };
  if (foreign) cases.push_back({base + "/foreign/pyc", ""});
  for (const Case& c : cases) {
    remember_host_cache_directory(c.named);
    const auto files = host_trusted_files();
    const auto file = std::find_if(files.begin(), files.end(),
                                   [&](const auto& file) { return file.path == c.named; });
    ASSERT_TRUE(file != files.end() && file->directory && file->create) << c.named;
    auto made = file->create();
    if (c.made.empty()) {
      ASSERT_FALSE(made) << c.named;
      EXPECT_EQ(made.error()->message(), base::OsError(ENOTDIR).message()) << c.named;
    } else {
      ASSERT_TRUE(made) << c.named << ": " << made.error()->message();
      EXPECT_TRUE(std::filesystem::is_directory(c.made)) << c.named;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(base + "/elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(base + "/none"));
}

}  // namespace
}  // namespace burrowkit::runtime
