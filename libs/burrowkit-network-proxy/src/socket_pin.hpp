// Pinning the gateway's own socket by its path.
//
// The private directory is the host user's, and so is every sandbox of that user: one
// that may write the directory's parent can enter it and put a socket or a link of its
// own at the path between the bind and the pin. The sandbox being set up would then be
// handed that socket, and a chmod by path would follow the link.
#pragma once

#include <expected>
#include <string>

#include "burrowkit/base/error.hpp"
#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::proxy::detail {

// An O_PATH descriptor of the socket at `path`, opened without following a link, once a
// connection made through it has reached `listener` (non-blocking); a failure to open or
// check it, or the refusal "the path no longer names the gateway's own socket".
std::expected<base::UniqueFd, base::ErrorPtr> pin_own_socket(const std::string& path, int listener);

// The path that reaches what descriptor `fd` refers to.
std::string descriptor_path(int fd);

}  // namespace burrowkit::proxy::detail
