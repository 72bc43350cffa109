// The view steps of one lowering, built from what the lowering looked at: each step
// names its path from the outermost place a sandbox may write that holds it (or from its
// parent where none does), and records the object the lowering opened, so that the step
// mounts onto that object or fails (view_steps.hpp). The lowering decides which mounts
// become steps and checks the host; this only turns its looks into steps, in order.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/linux_backend/filesystem_path.hpp"
#include "burrowkit/linux_backend/view_steps.hpp"
#include "sandbox_areas.hpp"

namespace burrowkit::linux_backend::filesystem {

class ViewStepBuilder {
 public:
  ViewStepBuilder() = default;
  explicit ViewStepBuilder(SandboxAreas areas) : areas_(std::move(areas)) {}

  // Where a sandbox may write, which the steps are named from.
  const SandboxAreas& areas() const { return areas_; }
  // Whether a step masks the directory `path`: what Bubblewrap mounted below it would be
  // hidden, so whatever lies there is a step too.
  bool masks_directory(const std::string& path) const { return directory_masks_.contains(path); }

  // `source`, opened at `path`, bound over itself. `may_vanish`: only pinned, and left out
  // once gone. A writable bind records the host's writable mounts below `source`.
  void bind(const std::string& path, const CheckedPath& source, bool writable, bool may_vanish);
  // An empty read-only file over the object `info` at `path`, which is no directory.
  void mask_file(const std::string& path, const struct stat& info, bool may_vanish);
  // An empty read-only tmpfs over the directory `info` at `path`, holding `directories`
  // (parents first) and then `files`, all below `path`, for the mounts of later steps.
  void mask_directory(const std::string& path, const struct stat& info, bool may_vanish,
                      const std::vector<std::string>& directories,
                      const std::vector<std::string>& files);
  // An empty read-only file made at `path` (mode 0500 when `read_only_override`, else
  // 0000), with the missing directories from `missing`, its first missing name, on, below
  // the directory `holder` that holds `missing` as looked at.
  void mask_missing_file(const std::string& path, const std::string& missing,
                         const struct stat& holder, bool read_only_override);

  // The steps, in the order they were built, which is the order they are made in. A host
  // mount below a writable bind gets its write back from that bind only where no other
  // step lies between them or on it: what a step of the view mounts there is read-only
  // by intent, or a writable bind that gives it back itself.
  std::vector<ViewStep> take();

 private:
  // A step of `kind` for `path`, its names split at the outermost area that holds it, or
  // at its parent where none does.
  ViewStep start(ViewStep::Kind kind, const std::string& path) const;

  SandboxAreas areas_;
  // The host's mount points, read at the first writable bind.
  std::optional<std::vector<std::string>> mount_points_;
  // The directories masked by steps.
  std::set<std::string, ComponentOrder> directory_masks_;
  std::vector<ViewStep> steps_;
};

}  // namespace burrowkit::linux_backend::filesystem
