// The single entry from configuration text to the raw document model.
#pragma once

#include <expected>
#include <string_view>

#include "burrowkit/config/document_error.hpp"
#include "burrowkit/config/raw_model.hpp"

namespace burrowkit::config::de {

// Parses `text` as TOML and reads its root table as `RawConfig`. The result is the whole
// model or one error: the first syntax error, or the first reading error in the reading
// order (keys of each table in byte order, depth first). The error carries a copy of the
// text so that its text form can show the failing line; `show_source_line` false withholds
// that line, for text that may be another file than a profile: a host secret, whether or
// not it reads as TOML (a secrets file of top-level keys fails on its first key's line).
// Pure; callable from any thread.
std::expected<RawConfig, DocumentError> from_str(std::string_view text,
                                                 bool show_source_line = true);

}  // namespace burrowkit::config::de
