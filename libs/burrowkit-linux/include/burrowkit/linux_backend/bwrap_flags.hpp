// The Bubblewrap options the launch relies on, each with the reason it is required,
// in the fixed order in which missing ones are reported.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace burrowkit::linux_backend {

enum class BubblewrapFlag {
  AsPid1,
  Bind,
  BindFd,
  BindTry,
  CapDrop,
  Chdir,
  DisableUserns,
  Dir,
  Dev,
  DieWithParent,
  NewSession,
  Perms,
  Proc,
  RemountRo,
  RoBind,
  RoBindData,
  RoBindFd,
  Size,
  Tmpfs,
  UnshareIpc,
  UnshareNet,
  UnsharePid,
  UnshareUser,
};

inline constexpr std::size_t kBubblewrapFlagCount = 23;

// Every flag, in report order.
std::span<const BubblewrapFlag> all_bubblewrap_flags();
// "--as-pid-1", ...
std::string_view option_text(BubblewrapFlag flag);
std::string_view reason(BubblewrapFlag flag);
// The flags whose option is not one of the white-space separated words of `help`
// (whole words only: "--bind-try" is not "--bind").
std::vector<BubblewrapFlag> missing_help_flags(std::string_view help);
// "--disable-userns (prevents ...); --proc (mounts ...)".
std::string format_missing_bubblewrap_flags(std::span<const BubblewrapFlag> missing);

}  // namespace burrowkit::linux_backend
