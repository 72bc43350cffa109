/*
 * Keeps one table of the Bubblewrap options Burrowkit relies on, each paired with the reason it is
 * needed, and answers lookups against it. The table's order is the order used throughout:
 * all_bubblewrap_flags returns it, and missing_help_flags reports absent options in it.
 * format_missing_bubblewrap_flags keeps whatever order it is given. Lookup by flag indexes the
 * table by the enum's underlying value.
 */
#include "burrowkit/linux_backend/bwrap_flags.hpp"

#include <array>
#include <set>

namespace burrowkit::linux_backend {

namespace {

// One table row: the flag, its exact command-line spelling, and the reason text shown when that
// option is missing.
struct FlagRow {
  BubblewrapFlag flag;
  std::string_view option;
  std::string_view reason;
};

// Row i must hold the flag whose underlying value is i, because row() indexes by that value. A
// flag added to the enum therefore needs a row here at the matching position.
constexpr std::array<FlagRow, kBubblewrapFlagCount> kFlags = {{
    {BubblewrapFlag::AsPid1, "--as-pid-1",
     "runs the Burrowkit hardening helper as PID 1 without a separate Bubblewrap reaper"},
    {BubblewrapFlag::Bind, "--bind", "mounts explicitly writable host paths into the sandbox"},
    {BubblewrapFlag::BindFd, "--bind-fd",
     "mounts writable paths from descriptors pinned before the sandbox starts"},
    {BubblewrapFlag::BindTry, "--bind-try",
     "restores optional host shared memory only when that path exists"},
    {BubblewrapFlag::CapDrop, "--cap-drop",
     "removes every Linux capability from the sandboxed command"},
    {BubblewrapFlag::Chdir, "--chdir", "enters the validated working directory before execution"},
    {BubblewrapFlag::DisableUserns, "--disable-userns",
     "prevents the command from creating nested user namespaces"},
    {BubblewrapFlag::Dir, "--dir", "creates required in-sandbox mount-point directories"},
    {BubblewrapFlag::Dev, "--dev", "creates the isolated /dev filesystem"},
    {BubblewrapFlag::DieWithParent, "--die-with-parent",
     "kills the sandbox boundary if Bubblewrap or its parent dies"},
    {BubblewrapFlag::NewSession, "--new-session",
     "starts the sandbox in a separate terminal session"},
    {BubblewrapFlag::Perms, "--perms",
     "sets exact modes on synthetic mount targets, mask files, and the hardening helper"},
    {BubblewrapFlag::Proc, "--proc", "mounts procfs for the sandbox PID namespace"},
    {BubblewrapFlag::RemountRo, "--remount-ro", "makes completed mount targets read-only"},
    {BubblewrapFlag::RoBind, "--ro-bind",
     "mounts explicitly readable host paths without write access"},
    {BubblewrapFlag::RoBindData, "--ro-bind-data",
     "materializes immutable file masks and the hardening helper from Burrowkit descriptors"},
    {BubblewrapFlag::RoBindFd, "--ro-bind-fd",
     "mounts read-only paths from descriptors pinned before the sandbox starts"},
    {BubblewrapFlag::Size, "--size",
     "bounds the host memory each in-memory filesystem of the sandbox can hold"},
    {BubblewrapFlag::Tmpfs, "--tmpfs",
     "creates isolated filesystem roots and in-memory deny masks"},
    {BubblewrapFlag::UnshareIpc, "--unshare-ipc", "isolates System V IPC and POSIX message queues"},
    {BubblewrapFlag::UnshareNet, "--unshare-net",
     "isolates the network stack when direct networking is denied"},
    {BubblewrapFlag::UnsharePid, "--unshare-pid",
     "isolates process identifiers and the process tree"},
    {BubblewrapFlag::UnshareUser, "--unshare-user",
     "creates the user and mount privilege boundary"},
}};

// Built at compile time from the table, so the published list of flags cannot drift from it.
constexpr std::array<BubblewrapFlag, kBubblewrapFlagCount> kOrder = [] {
  std::array<BubblewrapFlag, kBubblewrapFlagCount> order{};
  for (std::size_t i = 0; i < kFlags.size(); ++i) order[i] = kFlags[i].flag;
  return order;
}();

// The flag must be one of the enum's listed values, whose underlying value then falls inside the
// table.
const FlagRow& row(BubblewrapFlag flag) { return kFlags[static_cast<std::size_t>(flag)]; }

// Only these five characters separate words in the help scan. A vertical tab or a non-ASCII space
// is treated as part of a word.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// These views point into static storage, so they stay valid for the life of the program.
std::span<const BubblewrapFlag> all_bubblewrap_flags() { return kOrder; }
std::string_view option_text(BubblewrapFlag flag) { return row(flag).option; }
std::string_view reason(BubblewrapFlag flag) { return row(flag).reason; }

// An option counts as present only if it appears as a whole whitespace-separated word. For
// example, help "  --bind SRC DEST\n  --bind-try SRC DEST" yields the words --bind, SRC, DEST and
// --bind-try, so --bind-fd is still missing even though --bind is its prefix. A spelling such as
// "--bind=SRC" or "--bind," does not count, and empty help reports every flag.
std::vector<BubblewrapFlag> missing_help_flags(std::string_view help) {
  // Holds views into help, so the set is valid only while help is; repeated words collapse into
  // one entry.
  std::set<std::string_view> words;
  std::size_t i = 0;
  while (i < help.size()) {
    while (i < help.size() && is_ascii_space(help[i])) ++i;
    std::size_t start = i;
    while (i < help.size() && !is_ascii_space(help[i])) ++i;
    // Skipped when the help ends in whitespace, so no empty word is inserted.
    if (i > start) words.insert(help.substr(start, i - start));
  }
  std::vector<BubblewrapFlag> missing;
  // Walks the table rather than the help, so missing flags come out in table order.
  for (const auto& flag : kFlags) {
    if (!words.contains(flag.option)) missing.push_back(flag.flag);
  }
  return missing;
}

// Joins entries as "option (reason)" separated by "; ", in the order given. For example, Dev then
// Proc gives "--dev (creates the isolated /dev filesystem); --proc (mounts procfs for the sandbox
// PID namespace)". An empty span gives an empty string.
std::string format_missing_bubblewrap_flags(std::span<const BubblewrapFlag> missing) {
  std::string text;
  for (BubblewrapFlag flag : missing) {
    if (!text.empty()) text += "; ";
    text += option_text(flag);
    text += " (";
    text += reason(flag);
    text += ")";
  }
  return text;
}

}  // namespace burrowkit::linux_backend
