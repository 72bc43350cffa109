/*
 * Turns each look the lowering took into a ViewStep and queues it in call order, for
 * make_view_steps to carry out in that order. start splits a step's path at a named base directory
 * and fixes where the looked-at identity is checked. mask_directory records its path in
 * directory_masks_, so a later bind strictly inside it is marked source_first and cloned before
 * the mask hides it. take prunes host mounts that an inner step covers, then empties the queue.
 * The cached mount points and the mask set are kept after take.
 */
#include "view_step_builder.hpp"

#include <algorithm>
#include <cstdint>

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::linux_backend::filesystem {
namespace {

// Device and inode of a looked-at object: what open_place compares to check that the same object
// is met.
FileIdentity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

ViewStep ViewStepBuilder::start(ViewStep::Kind kind, const std::string& path) const {
  const std::vector<std::string> prefixes = path_prefixes(path);
  std::size_t named = prefixes.size() - 1;
  // The first prefix the areas name wins, so the outermost area is used; without one, `named`
  // stays at the last-but-one prefix.
  for (std::size_t i = 0; i + 1 < prefixes.size(); ++i) {
    if (areas_.names(prefixes[i])) {
      named = i + 1;
      break;
    }
  }
  ViewStep step;
  step.kind = kind;
  step.path = path;
  step.named = prefixes[named - 1];
  const auto names = path::split_components(path);
  for (std::size_t i = named; i < names.size(); ++i) step.below.emplace_back(names[i].bytes);
  return step;
}

void ViewStepBuilder::bind(const std::string& path, const CheckedPath& source, bool writable,
                           bool may_vanish) {
  ViewStep step = start(ViewStep::Kind::Bind, path);
  step.identity = identity_of(source.info);
  // Checked after the last name is opened; 0 would check `named` itself.
  step.identity_at = step.below.size();
  step.read_only = !writable;
  // Unknown counts as read-only: a mount is never asked for more than it is known to have.
  step.mount_read_only = on_read_only_mount(source.fd.get()).value_or(true);
  if (writable) {
    // Read once, at the first writable bind, and reused by later binds.
    if (!mount_points_) mount_points_ = mount_points();
    for (MountBelow& mount : mounts_below(source.fd.get(), *mount_points_)) {
      if (!mount.read_only) {
        step.writable_below.push_back({std::move(mount.names), identity_of(mount.info)});
      }
    }
  }
  step.may_vanish = may_vanish;
  // Only directory masks built before this bind count, so a mask must come before the binds it
  // holds.
  step.source_first =
      std::any_of(directory_masks_.begin(), directory_masks_.end(), [&](const auto& mask) {
        return path::is_within(path, mask) && !path::paths_equal(path, mask);
      });
  steps_.push_back(std::move(step));
}

std::vector<ViewStep> ViewStepBuilder::take() {
  for (ViewStep& bind : steps_) {
    // Drops a host mount where another step lies at or above it but strictly below this bind: that
    // step decides its writability.
    std::erase_if(bind.writable_below, [&](const ViewStep::HostMount& mount) {
      std::string place = bind.path;
      for (const std::string& name : mount.names) place = join_path(place, name);
      return std::any_of(steps_.begin(), steps_.end(), [&](const ViewStep& other) {
        return path::is_within(place, other.path) && path::is_within(other.path, bind.path) &&
               !path::paths_equal(other.path, bind.path);
      });
    });
  }
  return std::exchange(steps_, {});
}

void ViewStepBuilder::mask_file(const std::string& path, const struct stat& info, bool may_vanish) {
  ViewStep step = start(ViewStep::Kind::MaskFile, path);
  step.identity = identity_of(info);
  step.identity_at = step.below.size();
  step.may_vanish = may_vanish;
  step.mode = "0000";
  steps_.push_back(std::move(step));
}

void ViewStepBuilder::mask_directory(const std::string& path, const struct stat& info,
                                     bool may_vanish, const std::vector<std::string>& directories,
                                     const std::vector<std::string>& files) {
  ViewStep step = start(ViewStep::Kind::MaskDirectory, path);
  step.identity = identity_of(info);
  step.identity_at = step.below.size();
  step.may_vanish = may_vanish;
  // 0111 lets the mounts of later steps be reached through the mask's directories.
  step.mode = directories.empty() ? "0000" : "0111";
  const std::size_t depth = path::split_components(path).size();
  // Strips the mask's own names, e.g. "/a/b" and "/a/b/c/d" give "c/d".
  const auto relative = [depth](const std::string& inside) {
    std::string text;
    const auto names = path::split_components(inside);
    for (std::size_t i = depth; i < names.size(); ++i) {
      if (!text.empty()) text.push_back('/');
      text.append(names[i].bytes);
    }
    return text;
  };
  for (const std::string& directory : directories) step.directories.push_back(relative(directory));
  for (const std::string& file : files) step.files.push_back(relative(file));
  directory_masks_.insert(path);
  steps_.push_back(std::move(step));
}

void ViewStepBuilder::mask_missing_file(const std::string& path, const std::string& missing,
                                        const struct stat& holder, bool read_only_override) {
  ViewStep step = start(ViewStep::Kind::MaskFile, path);
  const std::size_t named_depth = path::split_components(step.named).size();
  const std::size_t missing_depth = path::split_components(missing).size();
  // E.g. named "/a/b" (2 names) and missing "/a/b/c/d" (4) give 1: names from below[1] on are
  // made.
  step.create_from = missing_depth > named_depth ? missing_depth - named_depth - 1 : 0;
  step.identity = identity_of(holder);
  // The holder is checked once the name before the first missing one is opened, or at `named` when
  // that is 0.
  step.identity_at = step.create_from;
  step.mode = read_only_override ? "0500" : "0000";
  steps_.push_back(std::move(step));
}

}  // namespace burrowkit::linux_backend::filesystem
