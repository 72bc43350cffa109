#include "burrowkit/linux_backend/bwrap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bwrap_fixture.hpp"
#include "reaping_host_support.hpp"

namespace burrowkit::linux_backend::bwrap {
namespace {

using testing::FakeBwrap;
using testing::help_text;
using testing::TempDir;
using testing::write_file;
using K = LinuxBackendError::Kind;

constexpr const char* kSystemBwrap = "/usr/bin/bwrap";

PathSearch search_in(std::string path, std::string cwd = "/") {
  return {std::move(path), std::move(cwd)};
}

// The digest the resource copy at `path` must have: that of the file as it is now, as
// a build that staged it would have fixed it.
std::string built(const std::string& path) { return testing::hex_digest_of_file(path); }

// Resource directory holding `bwrap` with a manifest naming its digest.
void make_resource(const TempDir& dir, const std::string& script, std::string manifest = "") {
  write_file(dir / "res/bwrap", script);
  if (manifest.empty()) manifest = testing::hex_digest_of_file(dir / "res/bwrap") + "  bwrap\n";
  write_file(dir / "res/bwrap.sha256", manifest, 0644);
}

TEST(BubblewrapPathSearch, FindsTheFirstUsableCandidate) {
  TempDir dir;
  write_file(dir / "noexec/bwrap", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(dir / "isdir/bwrap");
  write_file(dir / "good/bwrap", FakeBwrap().script());
  write_file(dir / "later/bwrap", FakeBwrap().script());
  std::string path = dir / "missing" + ":" + dir / "noexec" + ":" + dir / "isdir" +
                     "::" + dir / "good" + ":" + dir / "later";
  EXPECT_EQ(find_on_path(search_in(path)), dir / "good/bwrap");

  // Below the working directory a candidate is skipped, relative entries included;
  // with the working directory "/" it is used.
  EXPECT_EQ(find_on_path(search_in(dir / "good", dir.path())), std::nullopt);
  EXPECT_EQ(find_on_path(search_in("good", dir.path())), std::nullopt);
  EXPECT_EQ(find_on_path(search_in(dir / "good" + ":" + kSystemBwrap + "/..", dir.path())),
            std::nullopt);
  EXPECT_EQ(find_on_path(search_in(dir / "good" + ":/usr/bin", dir.path())), kSystemBwrap);
  // "/tmp/x/good" does not lie within "/tmp/x/goo".
  std::filesystem::create_directories(dir / "goo");
  EXPECT_EQ(find_on_path(search_in(dir / "good", dir / "goo")), dir / "good/bwrap");

  EXPECT_EQ(find_on_path({std::nullopt, "/"}), std::nullopt);
  EXPECT_EQ(find_on_path({dir / "good", std::nullopt}), std::nullopt);
  EXPECT_EQ(find_on_path(search_in(dir / "good", dir / "missing")), std::nullopt);
}

// A sandbox that may write somewhere can plant a "bwrap" there, or a link to one: such
// a candidate is passed over, whether it lies there itself, resolves there or is reached
// through a directory there.
TEST(BubblewrapPathSearch, SkipsWhatASandboxMayWrite) {
  TempDir dir;
  for (const char* at : {"ws/.venv/bin", "sys", "other"}) {
    write_file(dir / at + "/bwrap", FakeBwrap().script());
  }
  namespace fs = std::filesystem;
  fs::create_directory_symlink(dir / "ws", dir / "ws-link");
  fs::create_directory_symlink(dir / "ws/.venv/bin", dir / "venv-link");
  fs::create_directory_symlink(dir / "sys", dir / "ws/sys-link");
  fs::create_directories(dir / "ws/bin");
  fs::create_symlink(dir / "sys/bwrap", dir / "ws/bin/bwrap");
  fs::create_directories(dir / "out");
  fs::create_symlink(dir / "ws/.venv/bin/bwrap", dir / "out/bwrap");

  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> writable;
    std::optional<std::string> found;
  };
  const std::string venv_then_sys = dir / "ws/.venv/bin:" + dir / "sys";
  const Case cases[] = {
      {"nothing writable", venv_then_sys, {}, dir / "ws/.venv/bin/bwrap"},
      {"a file in the workspace", venv_then_sys, {dir / "ws"}, dir / "sys/bwrap"},
      {"the workspace spelled with '.' and a trailing slash",
       venv_then_sys,
       {dir / "ws/./"},
       dir / "sys/bwrap"},
      {"the workspace named through a link", venv_then_sys, {dir / "ws-link"}, dir / "sys/bwrap"},
      {"a link in the workspace to a file outside",
       dir / "ws/bin:" + dir / "other",
       {dir / "ws"},
       dir / "other/bwrap"},
      {"a link outside to a file in the workspace",
       dir / "out:" + dir / "sys",
       {dir / "ws"},
       dir / "sys/bwrap"},
      {"a PATH entry linked to the workspace",
       dir / "venv-link:" + dir / "sys",
       {dir / "ws"},
       dir / "sys/bwrap"},
      {"a directory link in the workspace",
       dir / "ws/sys-link:" + dir / "other",
       {dir / "ws"},
       dir / "other/bwrap"},
      {"a writable root", venv_then_sys, {"/"}, std::nullopt},
      {"a writable directory elsewhere",
       venv_then_sys,
       {dir / "other"},
       dir / "ws/.venv/bin/bwrap"},
  };
  for (const Case& c : cases) {
    PathSearch search = search_in(c.path);
    search.writable_directories = c.writable;
    EXPECT_EQ(find_on_path(search), c.found) << c.what;
  }
}

// Runs `call` on another thread. Opening a FIFO for reading waits for a writer, so a
// call stuck there is released (by opening the other end) and reported as blocked.
template <class Call>
auto blocked_on_fifo(const std::string& fifo, Call call) -> std::pair<bool, decltype(call())> {
  auto future = std::async(std::launch::async, call);
  bool blocked = future.wait_for(std::chrono::seconds(2)) == std::future_status::timeout;
  while (future.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
    base::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  return {blocked, future.get()};
}

TEST(BubblewrapDiscovery, FifoInPlaceOfAFileNeverBlocks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo/bwrap").c_str(), 0755), 0);
  auto [path_blocked, found] =
      blocked_on_fifo(dir / "fifo/bwrap", [&] { return find_on_path(search_in(dir / "fifo")); });
  EXPECT_FALSE(path_blocked);
  EXPECT_EQ(found, std::nullopt);

  auto [resource_blocked, resource] = blocked_on_fifo(
      dir / "fifo/bwrap", [&] { return discover_and_probe(dir / "fifo", "", search_in("")); });
  EXPECT_FALSE(resource_blocked);
  ASSERT_FALSE(resource);
  EXPECT_EQ(resource.error().message(), "Bubblewrap executable was not found");

  auto [helper_blocked, helper] = blocked_on_fifo(
      dir / "fifo/bwrap", [&] { return discover_hardening_helper(dir / "fifo/bwrap", ""); });
  EXPECT_FALSE(helper_blocked);
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error().message(), "Burrowkit Linux hardening helper was not found");

  // A manifest that is a FIFO reads as empty.
  write_file(dir / "res/bwrap", FakeBwrap().script());
  ASSERT_EQ(::mkfifo((dir / "res/bwrap.sha256").c_str(), 0644), 0);
  auto [manifest_blocked, checked] = blocked_on_fifo(dir / "res/bwrap.sha256", [&] {
    return discover_and_probe(dir / "res", built(dir / "res/bwrap"), search_in(""));
  });
  EXPECT_FALSE(manifest_blocked);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "bundled Bubblewrap digest manifest was not found: \"" + dir / "res/bwrap" + "\"");
}

TEST(BubblewrapDiscovery, RealBubblewrapPassesEveryProbe) {
  auto found = discover_and_probe_one(kSystemBwrap, false);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->path, kSystemBwrap);
  EXPECT_FALSE(found->from_resource_directory);

  auto snapshot = open_pinned(*found);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  auto probed = probe_pinned(snapshot->get());
  EXPECT_TRUE(probed) << probed.error().message();
}

TEST(BubblewrapDiscovery, HostCandidateFallsBackOnlyForMissingOrIncompatible) {
  TempDir dir;
  FakeBwrap no_userns;
  no_userns.help = help_text({BubblewrapFlag::DisableUserns});
  write_file(dir / "host/bwrap", no_userns.script());

  // A host copy without --disable-userns gives way to the resource copy.
  make_resource(dir, FakeBwrap().script());
  auto found = discover_and_probe(dir / "res", built(dir / "res/bwrap"), search_in(dir / "host"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->path, dir / "res/bwrap");
  EXPECT_TRUE(found->from_resource_directory);

  // When the resource copy lacks it too, the error names that one option.
  make_resource(dir, no_userns.script());
  auto incompatible =
      discover_and_probe(dir / "res", built(dir / "res/bwrap"), search_in(dir / "host"));
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().message(),
            "Bubblewrap executable is missing required command-line options: --disable-userns "
            "(prevents the command from creating nested user namespaces). Install a compatible "
            "system Bubblewrap or enable the burrowkit-linux bundled-bubblewrap feature");

  // A host copy that cannot make a user namespace ends discovery: the resource copy
  // (missing here) is not tried.
  FakeBwrap no_user_namespace;
  no_user_namespace.sandbox =
      "echo '  bwrap: No permissions to create a new namespace ' >&2; exit 1";
  write_file(dir / "host/bwrap", no_user_namespace.script());
  auto refused = discover_and_probe(dir / "nowhere", "", search_in(dir / "host"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Bubblewrap cannot create the required user namespace with --unshare-user: bwrap: No "
            "permissions to create a new namespace. Enable unprivileged user namespaces and permit "
            "them in the host security policy");

  // Nothing on PATH and no resource copy.
  auto none = discover_and_probe(dir / "nowhere", "", search_in(dir / "empty"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), K::BubblewrapUnavailable);
}

// A host candidate checked by its path could be another file by the time it is run
// there: each of its probes, in discovery and after pinning, runs its sealed copy.
TEST(BubblewrapDiscovery, HostCandidateIsProbedOnlyAsItsSealedCopy) {
  TempDir dir;
  const std::string log = dir / "ran-as";
  FakeBwrap logging;
  logging.help_extra = "echo \"$0\" >> '" + log + "'";
  logging.sandbox = "echo \"$0\" >> '" + log + "'; exit 0";
  write_file(dir / "host/bwrap", logging.script());
  ProbeCache cache;
  auto pinned = pin_bubblewrap(dir / "nowhere", "", search_in(dir / "host"), cache);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->path, dir / "host/bwrap");
  std::ifstream in(log);
  std::vector<std::string> ran;
  for (std::string line; std::getline(in, line);) ran.push_back(line);
  EXPECT_EQ(ran, std::vector<std::string>(testing::kProbesPerPinning, "/proc/self/fd/3"));
}

TEST(BubblewrapDiscovery, ResourceCopyMustMatchItsManifest) {
  TempDir dir;
  const std::string script = FakeBwrap().script();
  write_file(dir / "probe", script);
  std::string digest = testing::hex_digest_of_file(dir / "probe");
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  std::string other(64, 'a');

  struct Case {
    const char* what;
    std::string manifest;  // empty: no manifest file
    std::optional<std::string> message;
  };
  const std::string bwrap = "\"" + dir / "res/bwrap" + "\"";
  const Case cases[] = {
      {"upper case digest and a file name", upper + " *bwrap\n", std::nullopt},
      {"leading blank lines", "\n\n  " + digest, std::nullopt},
      {"63 digits", digest.substr(1), "bundled Bubblewrap digest manifest was not found: " + bwrap},
      {"65 digits", digest + "0", "bundled Bubblewrap digest manifest was not found: " + bwrap},
      {"not hexadecimal", std::string(64, 'g'),
       "bundled Bubblewrap digest manifest was not found: " + bwrap},
      {"empty manifest", " ", "bundled Bubblewrap digest manifest was not found: " + bwrap},
      {"other digest", other + "  bwrap",
       "bundled Bubblewrap digest mismatch for " + bwrap + ": expected " + other + ", got " +
           digest},
      {"upper case other digest", std::string(64, 'A'),
       "bundled Bubblewrap digest mismatch for " + bwrap + ": expected " + other + ", got " +
           digest},
  };
  for (const auto& c : cases) {
    write_file(dir / "res/bwrap", script);
    write_file(dir / "res/bwrap.sha256", c.manifest, 0644);
    auto found = discover_and_probe(dir / "res", built(dir / "res/bwrap"), search_in(""));
    if (!c.message) {
      EXPECT_TRUE(found) << c.what << ": " << found.error().message();
    } else {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error().message(), *c.message) << c.what;
    }
  }

  std::filesystem::remove(dir / "res/bwrap.sha256");
  auto missing = discover_and_probe(dir / "res", built(dir / "res/bwrap"), search_in(""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "bundled Bubblewrap digest manifest was not found: " + bwrap);

  // A manifest that cannot be read is named itself.
  std::filesystem::create_directories(dir / "res/bwrap.sha256");
  auto unreadable = discover_and_probe(dir / "res", built(dir / "res/bwrap"), search_in(""));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "failed to read the bundled Bubblewrap digest manifest \"" + dir / "res/bwrap.sha256" +
                "\": Is a directory (os error 21)");
}

// Whatever can replace the resource copy can rewrite its manifest too: the copy must
// also be the file this build shipped, and nothing else of it runs.
TEST(BubblewrapDiscovery, ResourceCopyMustBeTheBuiltFile) {
  TempDir dir;
  testing::CountingBwrap planted{dir / "log"};
  make_resource(dir, planted.script());
  write_file(dir / "shipped", FakeBwrap().script());
  const std::string shipped = built(dir / "shipped");
  const std::string message = "Bubblewrap executable \"" + dir / "res/bwrap" +
                              "\" does not match this Burrowkit build: expected SHA-256 " +
                              shipped + ", got " + built(dir / "res/bwrap");
  auto found = discover_and_probe(dir / "res", shipped, search_in(""));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), K::ExecutableDigestMismatch);
  EXPECT_EQ(found.error().message(), message);
  ProbeCache cache;
  auto pinned = pin_bubblewrap(dir / "res", shipped, search_in(""), cache);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message(), message);
  EXPECT_EQ(planted.probes(), 0u);

  // The shipped file passes, and its probes run on the checked copy.
  ASSERT_TRUE(pin_bubblewrap(dir / "res", built(dir / "res/bwrap"), search_in(""), cache));
  EXPECT_EQ(planted.probes(), testing::kProbesPerPinning);
}

TEST(BubblewrapDiscovery, ManifestIsReadBesideTheLinkTarget) {
  TempDir dir;
  make_resource(dir, FakeBwrap().script());
  std::filesystem::create_directories(dir / "link");
  std::filesystem::create_symlink(dir / "res/bwrap", dir / "link/bwrap");
  auto found = discover_and_probe(dir / "link", built(dir / "res/bwrap"), search_in(""));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->path, dir / "res/bwrap");
}

TEST(BubblewrapDiscovery, ManifestBesideAFileInTheRootIsReadFromTheRoot) {
  if (::access("/", W_OK) != 0 || ::access("/bwrap.sha256", F_OK) == 0) {
    GTEST_SKIP() << "needs a writable / without a bwrap.sha256";
  }
  TempDir dir;
  std::string in_root = "/bk-bwrap-XXXXXX";
  base::UniqueFd file(::mkstemp(in_root.data()));
  ASSERT_TRUE(file);
  file.reset();
  write_file(in_root, FakeBwrap().script());
  std::filesystem::create_directories(dir / "res");
  std::filesystem::create_symlink(in_root, dir / "res/bwrap");
  // A matching manifest in the working directory must not count.
  write_file(dir / "bwrap.sha256", testing::hex_digest_of_file(in_root), 0644);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto found = discover_and_probe_one(dir / "res/bwrap", true, built(in_root));
  std::filesystem::current_path(previous);
  std::filesystem::remove(in_root);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "bundled Bubblewrap digest manifest was not found: \"" + in_root + "\"");
}

TEST(BubblewrapProbes, HelpProbeFailuresFallBackAndNameTheStage) {
  TempDir dir;
  make_resource(dir, FakeBwrap().script());
  struct Case {
    const char* what;
    FakeBwrap fake;
    const char* host_message;
  };
  FakeBwrap failing_status;  // every option listed: the exit status is not looked at
  failing_status.help_status = 1;
  FakeBwrap exactly_limit;
  exactly_limit.help_extra =
      "head -c " + std::to_string(262144 - 1) + " /dev/zero | tr '\\0' x >&2; echo >&2";
  FakeBwrap over_limit;
  over_limit.help_extra = "head -c 262145 /dev/zero >&2";
  FakeBwrap endless;
  endless.help_extra = "yes";
  const Case cases[] = {
      {"help exits 1", failing_status, nullptr},
      {"help writes 262144 bytes to stderr", exactly_limit, nullptr},
      {"help writes 262145 bytes to stderr", over_limit,
       "Bubblewrap help probe emitted more than 262144 bytes per stream"},
      {"help never stops writing", endless,
       "Bubblewrap help probe emitted more than 262144 bytes per stream"},
  };
  for (const auto& c : cases) {
    write_file(dir / "host/bwrap", c.fake.script());
    auto host = discover_and_probe_one(dir / "host/bwrap", false);
    if (c.host_message == nullptr) {
      EXPECT_TRUE(host) << c.what << ": " << host.error().message();
      continue;
    }
    ASSERT_FALSE(host) << c.what;
    EXPECT_EQ(host.error().message(), c.host_message) << c.what;
    auto found = discover_and_probe(dir / "res", built(dir / "res/bwrap"), search_in(dir / "host"));
    ASSERT_TRUE(found) << c.what;
    EXPECT_TRUE(found->from_resource_directory) << c.what;
  }

  // A candidate that cannot be run at all fails its help probe.
  write_file(dir / "host/bwrap", "not a program\n");
  auto broken = discover_and_probe_one(dir / "host/bwrap", false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "Bubblewrap help probe failed: Exec format error (os error 8)");
}

TEST(BubblewrapProbes, EachSandboxProbeReportsItsOwnFailure) {
  TempDir dir;
  struct Case {
    const char* option;  // the probe whose arguments hold this option fails
    const char* message;
  };
  const Case cases[] = {
      {"--cap-drop",
       "Bubblewrap cannot drop all Linux capabilities with --cap-drop ALL: no caps. Ensure the "
       "kernel and any outer container permit capability reduction inside user namespaces"},
      {"--disable-userns",
       "Bubblewrap cannot disable nested user namespaces with --disable-userns: no caps. Ensure "
       "the kernel and any outer container permit the namespaced user.max_user_namespaces "
       "lockdown"},
      {"--as-pid-1",
       "Bubblewrap cannot create the required PID namespace with --unshare-pid: no caps. Ensure "
       "the kernel and any outer container permit CLONE_NEWPID/PID namespaces"},
      {"--unshare-ipc",
       "Bubblewrap cannot create the required IPC namespace with --unshare-ipc: no caps. Ensure "
       "the kernel and any outer container permit CLONE_NEWIPC/IPC namespaces"},
      {"--unshare-net",
       "Bubblewrap cannot create the required network namespace with --unshare-net: no caps. "
       "Ensure the kernel and any outer container permit CLONE_NEWNET/network namespaces"},
      {"--proc",
       "Bubblewrap cannot mount the sandbox procfs with --proc /proc: no caps. Ensure the kernel "
       "and any outer container permit procfs mounts inside user and PID namespaces"},
  };
  for (const auto& c : cases) {
    FakeBwrap fake;
    // The PID probe is the first to hold --as-pid-1, so the proc probe is reached only
    // when --proc itself is what fails.
    fake.sandbox = std::string("case \" $* \" in *' ") + c.option +
                   " '*) printf 'no caps\\n\\n' >&2; exit 3;; esac; exit 0";
    write_file(dir / "bwrap", fake.script());
    auto result = discover_and_probe_one(dir / "bwrap", false);
    ASSERT_FALSE(result) << c.option;
    EXPECT_EQ(result.error().message(), c.message) << c.option;
  }

  // Death by a signal is a failure too, with an empty message.
  FakeBwrap killed;
  killed.sandbox = "kill -9 $$";
  write_file(dir / "bwrap", killed.script());
  auto result = discover_and_probe_one(dir / "bwrap", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), K::NamespaceUnavailable);
  EXPECT_EQ(result.error().detail(), "");
}

// Every process of the probe's group is gone: the probe killed it and it was reaped
// (by us: the test process adopts orphans while it runs).
bool group_gone(pid_t group) {
  for (int i = 0; i < 400; ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(BubblewrapProbes, HangingProbeIsKilledWithEverythingItStarted) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  FakeBwrap hanging;
  // Leaves two helpers behind and never answers.
  hanging.sandbox = "echo $$ > '" + dir / "pid" + "'; sleep 60 & sleep 60 & exec sleep 60";
  write_file(dir / "bwrap", hanging.script());
  auto begin = std::chrono::steady_clock::now();
  auto result = probe_namespace(dir / "bwrap", LinuxNamespace::Ipc);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Bubblewrap IPC namespace probe timed out");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7000));

  std::ifstream pid_file(dir / "pid");
  pid_t group = 0;
  pid_file >> group;
  ASSERT_GT(group, 0);
  EXPECT_TRUE(group_gone(group));

  // A probe that exits at once but leaves a helper behind takes it along too.
  FakeBwrap leaving;
  leaving.sandbox = "echo $$ > '" + dir / "pid" + "'; sleep 60 & exit 0";
  write_file(dir / "bwrap", leaving.script());
  EXPECT_TRUE(probe_namespace(dir / "bwrap", LinuxNamespace::Ipc));
  std::ifstream again(dir / "pid");
  again >> group;
  EXPECT_TRUE(group_gone(group));
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// A host that reaps every child it has may take a probe before the probe's own wait. The
// probe's status is then unknown: it fails and never counts as passed, and nothing is
// signalled by its freed number, which the kernel may give to another process, even one
// that leads a process group of that number (placed there when the test runs as root).
TEST(BubblewrapProbes, AProbeAnotherWaiterReapedFailsAndSignalsNothing) {
  TempDir dir;
  FakeBwrap refusing;
  refusing.sandbox = "exit 3";
  write_file(dir / "bwrap", refusing.script());
  std::vector<testing::PlacedProcess> placed;
  int taken = 0;
  for (int attempt = 0; attempt < 40 && taken < 5; ++attempt) {
    testing::Reaper reaper(true);
    auto output = run_probe(dir / "bwrap", {"x"});
    reaper.stop();
    if (reaper.placed()) placed.push_back(std::move(*reaper.placed()));
    if (reaper.reaped()) {
      ++taken;
      ASSERT_FALSE(output) << "status " << output->status;
      EXPECT_EQ(output.error().kind, ProbeError::Kind::Io);
      EXPECT_EQ(output.error().errnum, ECHILD);
    } else {
      ASSERT_TRUE(output);
      EXPECT_EQ(output->status, 3 << 8);
    }
  }
  EXPECT_GT(taken, 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(static_cast<int>(placed.size()), taken);
  }
  for (const auto& process : placed) EXPECT_TRUE(process.alive());
}

TEST(BubblewrapProbes, ProbeGetsOnlyItsStandardStreams) {
  TempDir dir;
  // Inheritable, as a host may hold some (high, clear of what the probe itself uses).
  int inheritable[2];
  ASSERT_EQ(::pipe2(inheritable, O_CLOEXEC), 0);
  base::UniqueFd pipe_read(inheritable[0]), pipe_write(inheritable[1]);
  base::UniqueFd read_end(::fcntl(pipe_read.get(), F_DUPFD, 100));
  base::UniqueFd write_end(::fcntl(pipe_write.get(), F_DUPFD, 100));
  ASSERT_TRUE(read_end && write_end);
  FakeBwrap checking;
  checking.sandbox = "for fd in " + std::to_string(read_end.get()) + " " +
                     std::to_string(write_end.get()) +
                     "; do [ -e /proc/$$/fd/$fd ] && exit 3; done; exit 0";
  write_file(dir / "bwrap", checking.script());
  auto output = run_probe(dir / "bwrap", {"x"});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->status, 0);

  // The same through a descriptor path, which the probe keeps open for itself.
  base::UniqueFd file(::open((dir / "bwrap").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  auto through_fd = run_probe("/proc/self/fd/" + std::to_string(file.get()), {"x"});
  ASSERT_TRUE(through_fd);
  EXPECT_EQ(through_fd->status, 0);
}

TEST(BubblewrapPinning, ReplacedFileIsRefused) {
  TempDir dir;
  write_file(dir / "bwrap", FakeBwrap().script());
  auto found = discover_and_probe_one(dir / "bwrap", false);
  ASSERT_TRUE(found) << found.error().message();
  // Same bytes, new inode (made while the old one still exists, so it cannot reuse it).
  write_file(dir / "new", FakeBwrap().script());
  std::filesystem::rename(dir / "new", dir / "bwrap");
  auto pinned = open_pinned(*found);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message(),
            "Bubblewrap executable changed after validation: \"" + dir / "bwrap" + "\"");
}

TEST(BubblewrapPinning, ResourceCopyIsRecheckedWhenPinned) {
  TempDir dir;
  make_resource(dir, FakeBwrap().script());
  auto found = discover_and_probe(dir / "res", built(dir / "res/bwrap"), search_in(""));
  ASSERT_TRUE(found) << found.error().message();
  // Same inode, other bytes.
  {
    std::ofstream out(dir / "res/bwrap", std::ios::app);
    out << "# changed\n";
  }
  auto pinned = open_pinned(*found);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind(), K::BubblewrapDigestMismatch);
}

using testing::CountingBwrap;
using testing::kProbesPerPinning;

void set_modified(const std::string& path, const struct timespec& when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec modified(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mtim;
}

// Rewrites `path` in place (same inode) and puts its modification time back.
void rewrite_keeping_time(const std::string& path, const std::string& content) {
  const struct timespec before = modified(path);
  write_file(path, content);
  set_modified(path, before);
}

TEST(BubblewrapProbeCache, AnyChangeToThePinnedFileProbesAgain) {
  struct Case {
    const char* change;
    void (*apply)(const std::string& bwrap, CountingBwrap& fake);
    bool probed_again;
  };
  const Case cases[] = {
      {"none", [](const std::string&, CountingBwrap&) {}, false},
      // Same device, inode, size, time and bytes: nothing that identifies the file moved.
      {"same bytes written in place, time put back",
       [](const std::string& bwrap, CountingBwrap& fake) {
         rewrite_keeping_time(bwrap, fake.script());
       },
       false},
      {"touched",
       [](const std::string& bwrap, CountingBwrap&) {
         struct timespec later = modified(bwrap);
         later.tv_sec += 1;
         set_modified(bwrap, later);
       },
       true},
      // Created while the old one still exists, so it cannot take its inode.
      {"replaced by a copy of the same bytes",
       [](const std::string& bwrap, CountingBwrap& fake) {
         write_file(bwrap + ".new", fake.script());
         set_modified(bwrap + ".new", modified(bwrap));
         std::filesystem::rename(bwrap + ".new", bwrap);
       },
       true},
      // Device, inode, size and time all as before: only the digest tells.
      {"other bytes of the same size written in place, time put back",
       [](const std::string& bwrap, CountingBwrap& fake) {
         fake.marker = "b";
         rewrite_keeping_time(bwrap, fake.script());
       },
       true},
      {"grown in place, time put back",
       [](const std::string& bwrap, CountingBwrap& fake) {
         fake.marker = "grown";
         rewrite_keeping_time(bwrap, fake.script());
       },
       true},
  };
  for (bool from_resource : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.change) + (from_resource ? " (resource copy)" : " (on PATH)"));
      TempDir dir;
      CountingBwrap fake{dir / "log"};
      const std::string bwrap = from_resource ? dir / "res/bwrap" : dir / "host/bwrap";
      const PathSearch search = search_in(from_resource ? "" : dir / "host");
      auto write_manifest = [&] {
        if (from_resource) {
          write_file(dir / "res/bwrap.sha256", testing::hex_digest_of_file(bwrap) + "\n", 0644);
        }
      };
      write_file(bwrap, fake.script());
      write_manifest();
      ProbeCache cache;
      auto first = pin_bubblewrap(dir / "res", built(bwrap), search, cache);
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(first->path, bwrap);
      ASSERT_EQ(fake.probes(), kProbesPerPinning);

      c.apply(bwrap, fake);
      write_manifest();
      auto later = pin_bubblewrap(dir / "res", built(bwrap), search, cache);
      ASSERT_TRUE(later) << later.error().message();
      EXPECT_EQ(later->path, bwrap);
      EXPECT_EQ(fake.probes(), c.probed_again ? 2 * kProbesPerPinning : kProbesPerPinning);
      // Its own sealed copy, of the bytes there now.
      EXPECT_NE(later->snapshot.get(), first->snapshot.get());
      EXPECT_EQ(::fcntl(later->snapshot.get(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
      EXPECT_EQ(sha256_file_handle(later->snapshot.get()), testing::hex_digest_of_file(bwrap));

      // The new state is what is remembered now.
      auto again = pin_bubblewrap(dir / "res", built(bwrap), search, cache);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(fake.probes(), c.probed_again ? 2 * kProbesPerPinning : kProbesPerPinning);
    }
  }
}

TEST(BubblewrapProbeCache, AChangedFileThatFailsAProbeIsRefused) {
  TempDir dir;
  FakeBwrap refusing;
  refusing.sandbox = "case \"$*\" in *--unshare-net*) echo no >&2; exit 3;; esac; exit 0";
  const std::string replacement = refusing.script();
  // The same size as the replacement: trailing blanks on its last line.
  std::string original = FakeBwrap().script();
  ASSERT_LT(original.size(), replacement.size());
  original.insert(original.size() - 1, replacement.size() - original.size(), ' ');
  write_file(dir / "host/bwrap", original);
  ProbeCache cache;
  ASSERT_TRUE(pin_bubblewrap(dir / "res", "", search_in(dir / "host"), cache));
  // Same size, inode and time; the network namespace probe now fails.
  rewrite_keeping_time(dir / "host/bwrap", replacement);
  auto pinned = pin_bubblewrap(dir / "res", "", search_in(dir / "host"), cache);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind(), K::NamespaceUnavailable);
}

TEST(BubblewrapProbeCache, AResourceCopyStillMatchesItsManifest) {
  TempDir dir;
  make_resource(dir, FakeBwrap().script());
  ProbeCache cache;
  ASSERT_TRUE(pin_bubblewrap(dir / "res", built(dir / "res/bwrap"), search_in(""), cache));
  write_file(dir / "res/bwrap.sha256", std::string(64, '0') + "\n", 0644);
  auto pinned = pin_bubblewrap(dir / "res", built(dir / "res/bwrap"), search_in(""), cache);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind(), K::BubblewrapDigestMismatch);
}

TEST(BubblewrapProbeCache, ConcurrentPinningsOfAKnownFileProbeNothing) {
  TempDir dir;
  CountingBwrap fake{dir / "log"};
  write_file(dir / "host/bwrap", fake.script());
  ProbeCache cache;
  ASSERT_TRUE(pin_bubblewrap(dir / "res", "", search_in(dir / "host"), cache));
  std::vector<std::future<std::expected<PinnedBubblewrap, LinuxBackendError>>> pinnings;
  for (int i = 0; i < 8; ++i) {
    pinnings.push_back(std::async(std::launch::async, [&] {
      return pin_bubblewrap(dir / "res", "", search_in(dir / "host"), cache);
    }));
  }
  for (auto& pinning : pinnings) {
    auto pinned = pinning.get();
    ASSERT_TRUE(pinned) << pinned.error().message();
    EXPECT_EQ(sha256_file_handle(pinned->snapshot.get()),
              testing::hex_digest_of_file(dir / "host/bwrap"));
  }
  EXPECT_EQ(fake.probes(), kProbesPerPinning);
}

TEST(ExecutableSnapshot, IsASealedReadOnlyCopy) {
  TempDir dir;
  const std::string script = FakeBwrap().script();
  write_file(dir / "bwrap", script);
  base::UniqueFd source(::open((dir / "bwrap").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source);
  ::lseek(source.get(), 10, SEEK_SET);  // the copy starts from the beginning anyway
  auto snapshot = snapshot_executable(source.get(), LinuxExecutable::Bubblewrap);
  ASSERT_TRUE(snapshot) << snapshot.error().message();

  EXPECT_EQ(::fcntl(snapshot->get(), F_GET_SEALS),
            F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  EXPECT_NE(::fcntl(snapshot->get(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat status;
  ASSERT_EQ(::fstat(snapshot->get(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0500u);
  EXPECT_EQ(static_cast<std::size_t>(status.st_size), script.size());
  EXPECT_EQ(sha256_file_handle(snapshot->get()), testing::hex_digest_of_file(dir / "bwrap"));

  // Not writable, not even through a fresh writable open of the same file.
  EXPECT_LT(::write(snapshot->get(), "x", 1), 0);
  std::string self = "/proc/self/fd/" + std::to_string(snapshot->get());
  base::UniqueFd writable(::open(self.c_str(), O_WRONLY | O_CLOEXEC));
  if (writable) {
    EXPECT_LT(::write(writable.get(), "x", 1), 0);
    EXPECT_EQ(errno, EPERM);
    writable.reset();  // an executable open for writing cannot be run
  }
  // Changing the file on disk changes nothing, and the copy runs.
  write_file(dir / "bwrap", "#!/bin/sh\nexit 9\n");
  auto probed = probe_help(self);
  EXPECT_TRUE(probed) << probed.error().message();
}

TEST(ExecutableSnapshot, HelperIsFoundOrRefusedSilently) {
  TempDir dir;
  write_file(dir / "helper", "#!/bin/sh\n");
  write_file(dir / "noexec", "#!/bin/sh\n", 0644);
  auto helper = discover_hardening_helper(dir / "helper", built(dir / "helper"));
  ASSERT_TRUE(helper) << helper.error().message();
  EXPECT_EQ(helper->path, dir / "helper");
  EXPECT_EQ(::fcntl(helper->snapshot.get(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
  for (const std::string& path : {dir / "noexec", dir / "missing", dir.path()}) {
    auto refused = discover_hardening_helper(path, built(dir / "helper"));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message(), "Burrowkit Linux hardening helper was not found");
  }

  // Not the helper this build shipped (a replaced file, whatever lies beside it).
  const std::string shipped(64, 'a');
  auto foreign = discover_hardening_helper(dir / "helper", shipped);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), K::ExecutableDigestMismatch);
  EXPECT_EQ(foreign.error().message(),
            "Linux hardening helper \"" + dir / "helper" +
                "\" does not match this Burrowkit build: expected SHA-256 " + shipped + ", got " +
                built(dir / "helper"));
}

TEST(ExecutableSnapshot, DigestOfAKnownFile) {
  TempDir dir;
  write_file(dir / "abc", "abc", 0644);
  base::UniqueFd fd(::open((dir / "abc").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(sha256_file_handle(fd.get()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file_handle(-1).error().code(), EBADF);
}

}  // namespace
}  // namespace burrowkit::linux_backend::bwrap
