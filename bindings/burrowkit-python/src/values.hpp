// Native values turned into new Python objects. Texts that come from the host's own
// input are valid UTF-8 by the time they are stored, but a text that is not is shown
// with U+FFFD rather than turned into a decoding error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "py_ref.hpp"
#include "python.hpp"

namespace burrowkit::python {

PyRef text_object(std::string_view text);
PyRef optional_u64_object(const std::optional<std::uint64_t>& value);
// A `pathlib.Path` for the file-system bytes of a path (undecodable bytes become the
// interpreter's surrogate escapes, so the Path names exactly the same file).
PyRef path_object(std::string_view bytes);

}  // namespace burrowkit::python
