// Where a sandbox may write, for one lowering: the workspaces, the places of the
// process's other sandboxes and the view's writable roots, as the rules name them and
// where they lead. Any name below one of them can change at any moment while a sandbox
// runs, so the lowering opens such paths once, never following a link there, and the
// mounts that land there become view steps (view_step_builder.hpp).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/linux_backend/filesystem_path.hpp"
#include "burrowkit/path/root_set.hpp"

namespace burrowkit::linux_backend::filesystem {

class SandboxAreas {
 public:
  SandboxAreas() = default;
  // "/" is left out: a sandbox that may write it may change every file the host may, and
  // no view is kept from it.
  explicit SandboxAreas(const std::vector<std::string>& places);

  const std::vector<std::string>& named() const { return named_; }
  // Whether `path` lies strictly inside one of them.
  bool hold(std::string_view path) const { return lookup_.holds_strictly(path); }
  // Whether `path` is one of them, as named.
  bool names(std::string_view path) const { return lookup_.contains(path); }
  // `open_checked` with these areas, as named and where they lead.
  std::expected<CheckedPath, CheckedPathError> open(const std::string& path,
                                                    bool follow_last) const {
    return open_checked(path, resolved_, follow_last);
  }

 private:
  std::vector<std::string> named_;
  // `named_`, for lookups by a path's prefixes.
  path::RootSet lookup_;
  // `named_` and, where it differs, where each leads.
  std::vector<std::string> resolved_;
};

}  // namespace burrowkit::linux_backend::filesystem
