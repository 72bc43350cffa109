// The quoted (debug) form of user-supplied names, patterns and paths in messages.
#pragma once

#include <string>
#include <string_view>

namespace burrowkit::base {

// Between double quotes: `\"` and `\\`; `\t`, `\r`, `\n`, `\0`; every other
// non-printable or grapheme-extending character as `\u{hex}` (lower case, no leading
// zeros); each byte that is not part of valid UTF-8 as `\xHH` (upper case). A single
// quote is not escaped. Needs no ICU: part of `burrowkit_base`.
// Call it qualified (`base::quoted`): with a std::string argument, unqualified lookup
// also finds std::quoted through argument-dependent lookup.
std::string quoted(std::string_view bytes);
// The same without the surrounding double quotes.
void append_escaped(std::string& out, std::string_view bytes);

}  // namespace burrowkit::base
