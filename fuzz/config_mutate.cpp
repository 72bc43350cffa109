// Hostile-input run over configuration loading and profile resolution. Seed documents are
// mutated line by line, key by key, value by value and byte by byte; every result is
// loaded, every profile it holds (and names it does not hold) is resolved for each
// platform, and every error is rendered as a diagnostic. Besides "no crash, no sanitizer
// report, no escaping exception" it checks what must hold for every input:
//  - loading the text inline and as a file gives the same outcome;
//  - every diagnostic renders, and a location lies inside the text, on the line and
//    column of its offset, and spans the key or header it was looked up for;
//  - a loaded document holds only valid profile names, and a resolution gives the same
//    result twice, through every entry point and from either load;
//  - a resolved profile's policy and gateway settings pass their own rules, its roots are
//    in byte order without repeats and its approval time-out is not zero;
//  - where no profile overrides linux or macos, resolving for it is resolving for no
//    platform; a profile that only inherits one parent resolves as the parent does;
//  - a comment line put before the text moves every location one line down and changes
//    nothing else.
// There is no coverage feedback: an input joins the pool when it produces an outcome (an
// error's wording, a resolved profile's shape) not seen before.
//
//   config_mutate [SEED-FILE-OR-DIR...]   mutate from the seeds (built-in ones if none)
//   config_mutate --replay FILE...        check each file once
//
//   BURROWKIT_FUZZ_SECONDS     time bound of a run (default 180)
//   BURROWKIT_FUZZ_ITERATIONS  iteration bound (default 0: none)
//   BURROWKIT_FUZZ_SEED        the random seed (default from the clock; always printed)
//   BURROWKIT_FUZZ_TIMEOUT     seconds one input may take (default 30)
//   BURROWKIT_FUZZ_ARTIFACTS   where a failing input is written (default: the current
//                              directory)
//   BURROWKIT_FUZZ_SHAPES      when set, the outcomes seen are listed at the end
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "burrowkit/base/utf8.hpp"
#include "burrowkit/config/config.hpp"
#include "burrowkit/config/diagnostic.hpp"
#include "burrowkit/config/resolve.hpp"

// UndefinedBehaviorSanitizer ends the process without calling the death callback unless
// it aborts; the abort is caught like any other (`on_abort`), so the input is kept.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:abort_on_error=1"; }

namespace {

using burrowkit::config::Config;
using burrowkit::config::ConfigDiagnostic;
using burrowkit::config::ConfigError;
using burrowkit::config::ProfileSourceContext;
using burrowkit::config::ResolvedProfile;
using burrowkit::config::SourceLocation;
using burrowkit::permissions::PlatformId;
using Resolution = std::expected<ResolvedProfile, ConfigError>;

// The file a text is loaded from as well; chosen by the text, so that a replay loads it
// from the same one.
std::string file_path(std::string_view text) {
  // The table is static, so its strings are built once per process; it mixes an absolute path, a
  // relative one, an empty one, a Windows-style one and paths holding bytes that are not plain
  // text, so diagnostics must render every kind of configuration path.
  static const std::string kPaths[] = {
      "/etc/burrowkit/fuzz.toml", "fuzz.toml",      "",
      "/etc/b\xFFk.toml",         "/tmp/a\nb.toml", "C:\\bk\\fuzz.toml",
      "/tmp/\xE2\x80\xA8.toml"};
  // The hash of the whole text, modulo the seven entries, picks the path; for example a hash of 15
  // gives 15 % 7 = 1 and the file name "fuzz.toml". Within one build the same text always gets the
  // same path, which keeps a replay deterministic.
  return kPaths[std::hash<std::string_view>{}(text) % std::size(kPaths)];
}
// The empty entry means resolving for no platform and must stay first: resolve_all records that
// resolution on its first pass and later passes compare the Linux and macOS results against it.
constexpr std::array<std::optional<PlatformId>, 4> kPlatforms = {
    std::nullopt, PlatformId::Linux, PlatformId::Macos, PlatformId::Windows};

// ---------------------------------------------------------------- failure reporting

// What the crash paths need, kept where a signal handler or a sanitizer's death callback
// can reach it without allocating.
const std::string* g_input = nullptr;
// A fixed buffer, so crash handlers can read the file name without allocating; main overwrites it
// before every input with a name holding the seed and the iteration, truncated by snprintf to 4095
// bytes.
char g_artifact[4096] = "config-failure.toml";
// Set by the first report, so the chain violated, then abort, then on_abort writes the input once
// instead of once per handler.
bool g_reported = false;

// Loops over partial writes until every byte is out; it gives up on an error or a zero-byte write
// instead of retrying, so a closed descriptor cannot keep a dying process spinning.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes straight to descriptor 2 without going through stdio, whose buffers and locks are not
// async-signal-safe.
void say(const char* text) { write_all(2, text, std::strlen(text)); }

// Async-signal-safe: only open, write and close.
void save_input() {
  // Nothing is written before the first input is set, and nothing twice.
  if (g_reported || g_input == nullptr) return;
  g_reported = true;
  // O_TRUNC replaces an older artifact of the same name; since main puts the seed and iteration
  // into the name, that only happens when a run repeats a seed.
  const int fd = ::open(g_artifact, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    say("config_mutate: cannot write the failing input to ");
  } else {
    // The raw bytes go out unchanged, NUL and invalid UTF-8 included, so `--replay`, which reads
    // the file in binary, sees exactly the input that failed.
    write_all(fd, g_input->data(), g_input->size());
    ::close(fd);
    say("config_mutate: failing input written to ");
  }
  // The name is printed in both cases, so even a failed open tells where the copy was meant to go.
  say(g_artifact);
  say("\n");
}

// Saves the input, then puts back the default action and raises the signal again, so the process
// still ends by SIGABRT; without the reset, raise would run this handler once more.
void on_abort(int) {
  save_input();
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

// Fires when the alarm armed around one input runs out. Resetting SIGABRT first makes the abort
// end the process directly instead of passing through on_abort, whose save would do nothing anyway
// after this one.
void on_alarm(int) {
  say("config_mutate: one input ran past BURROWKIT_FUZZ_TIMEOUT\n");
  save_input();
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Installed with set_terminate. When termination comes from an escaping exception, rethrowing the
// current one is the only way to read its what(); an exception not derived from std::exception
// prints nothing more.
void on_terminate() {
  say("config_mutate: an exception escaped (std::terminate)\n");
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      say("  what(): ");
      say(e.what());
      say("\n");
    } catch (...) {
    }
  }
  // The abort below still reaches on_abort, which finds g_reported set and only re-raises.
  save_input();
  std::abort();
}

// Unlike the handlers, this runs in ordinary code, so building strings and printing through stdio
// are fine; the abort that follows hands over to on_abort.
[[noreturn]] void violated(const std::string& what) {
  std::fprintf(stderr, "config_mutate: invariant violated: %s\n", what.c_str());
  save_input();
  std::abort();
}

// Takes a plain C string, so no std::string is built unless the check fails.
void check(bool ok, const char* what) {
  if (!ok) violated(what);
}

// ---------------------------------------------------------------- text helpers

std::string show(std::string_view bytes) {
  std::string out;
  // Only the first 200 bytes are shown; printable ASCII passes as it is and everything else, the
  // backslash included, becomes a \xNN escape, so a literal backslash in the input cannot be
  // mistaken for an escape. For example a, newline, b shows as a\x0Ab.
  for (unsigned char c : bytes.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    }
  }
  // Marks that bytes were cut off.
  if (bytes.size() > 200) out += "...";
  return out;
}

// Used only in failure messages, so the cost of the string building does not matter.
std::string show(const SourceLocation& at) {
  return std::to_string(at.line) + ":" + std::to_string(at.column) + " offset " +
         std::to_string(at.offset) + " length " + std::to_string(at.length);
}

// Covers the space and the five ASCII controls from tab to carriage return; non-ASCII spaces
// deliberately count as text, which the header check relies on.
bool is_white_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ---------------------------------------------------------------- location checks

// Inside the text, and the line and column are those of the offset. Columns count
// characters; a line that is not valid UTF-8 only bounds them.
void check_location(std::string_view text, const SourceLocation& at, const char* what) {
  // Every failure reports the location and the text's size, so a report can be matched against the
  // saved input.
  auto fail = [&](const char* why) {
    violated(std::string(what) + ": " + why + " (" + show(at) + ", text of " +
             std::to_string(text.size()) + " bytes)");
  };
  // An offset equal to the size is allowed: an empty span at the very end of the text.
  if (at.offset > text.size()) fail("offset past the end of the text");
  // Written as a subtraction from the remaining size instead of an addition, so a huge length
  // cannot wrap around; the subtraction cannot underflow because the previous check ends the
  // process when the offset is too large.
  if (at.length > text.size() - at.offset) fail("span past the end of the text");
  if (at.line == 0 || at.column == 0) fail("line and column are 1-based");
  const std::string_view before = text.substr(0, at.offset);
  // Only '\n' starts a line; a lone carriage return does not. Example: in "a\nbc" offset 3 has one
  // newline before it, so the line must be 2.
  const auto newlines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  if (at.line != newlines + 1) fail("line is not the line of the offset");
  const std::size_t last = before.rfind('\n');
  // Continuing the example: the last newline is at 1, the line starts at 2, the prefix is "b", and
  // the column must be 2.
  const std::size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  const std::string_view prefix = text.substr(line_start, at.offset - line_start);
  // A valid prefix is counted in characters: every byte that is not a UTF-8 continuation byte
  // (10xxxxxx) starts one, so a two-byte character followed by '=' gives a prefix of one character
  // and column 2.
  if (burrowkit::base::is_valid_utf8(prefix)) {
    const auto characters =
        static_cast<std::size_t>(std::count_if(prefix.begin(), prefix.end(), [](char c) {
          return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    if (at.column != characters + 1) fail("column is not the column of the offset");
  } else if (at.column > prefix.size() + 1) {
    fail("column past the bytes of its line");
  }
}

// A location found for `profile` and `field` spans either the key that ends the field
// on its line, or a table header of the profile from the start of that header's line.
void check_points_at(std::string_view text, const SourceLocation& at, std::string_view profile,
                     std::optional<std::string_view> field, const char* what) {
  // Every location must first be a correct location in the text; only then is its target examined.
  check_location(text, at, what);
  // For a field such as "command.program" only the part after the last dot, "program", is looked
  // for, and the span must hold exactly that key.
  if (field && !field->empty()) {
    const std::size_t dot = field->rfind('.');
    const std::string_view key = dot == std::string_view::npos ? *field : field->substr(dot + 1);
    if (!key.empty() && text.substr(at.offset, at.length) == key) return;
  }
  // find returns npos when the offset is on the last line, and min clamps that to the end of the
  // text.
  const std::size_t line_end = std::min(text.find('\n', at.offset), text.size());
  std::string_view line = text.substr(at.offset, line_end - at.offset);
  while (!line.empty() && is_white_ascii(line.back())) line.remove_suffix(1);
  // The header is matched by prefix, so "[profiles.dev]" and "[profiles.dev.command]" both count
  // as headers of profile "dev".
  const std::string header_prefix = "[profiles." + std::string(profile);
  // Headers may be surrounded by non-ASCII white space; the header must still be on this
  // line, start with the profile's prefix, and fit in it.
  const std::size_t found = line.find(header_prefix);
  // A header location must start its line (column 1), the line must contain the prefix somewhere,
  // which allows non-ASCII white space before it, and the span must not run past the line once
  // trailing ASCII white space is trimmed.
  if (at.column != 1 || found == std::string_view::npos || at.length > line.size()) {
    violated(std::string(what) + ": location of profile \"" + show(profile) + "\" field \"" +
             (field ? show(*field) : std::string("-")) +
             "\" points at neither its key nor a header (" + show(at) + "): \"" +
             show(text.substr(at.offset, at.length)) + "\"");
  }
}

// ---------------------------------------------------------------- diagnostics

// Whether a rendering may show `value` as it is: no control character and no Unicode
// line separator (U+0085, U+2028, U+2029).
bool plain(std::string_view value) {
  // A value holding one of these three sequences is not plain, so it may be escaped or changed in
  // any way when rendered.
  for (std::string_view mark : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (value.find(mark) != std::string_view::npos) return false;
  }
  // Tab counts as a control here, so a path containing a tab is not plain either.
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The text is needed to check the location; the path is the one the load was given, or none for
// inline text.
void check_diagnostic(std::string_view text, const ConfigDiagnostic& diagnostic,
                      const std::optional<std::string>& path) {
  check(!diagnostic.code.empty(), "diagnostic code is empty");
  // An inline load must carry no path and a file load exactly its own, including the empty path.
  check(diagnostic.config_path == path, "diagnostic carries the configuration path");
  const std::string rendered = diagnostic.render_human();
  // The first line of every rendering is the bracketed code, a space, the message, then the source
  // line introduced by two spaces and an arrow.
  const std::string head = "[" + diagnostic.code + "] " + diagnostic.message + "\n  --> ";
  if (!rendered.starts_with(head)) {
    violated("rendered diagnostic does not start with its code and message:\n" + rendered);
  }
  // The source is a line of its own: the path as it is when that is plain text.
  std::string line_column;
  // With a location, the source line must end in ":line:column" and the location itself must fit
  // the text; without one, the suffix is empty.
  if (diagnostic.location) {
    check_location(text, *diagnostic.location, "diagnostic location");
    line_column = ":" + std::to_string(diagnostic.location->line) + ":" +
                  std::to_string(diagnostic.location->column);
  }
  // The source line runs from the end of the head to the next line break, or to the end when
  // nothing follows.
  const std::size_t source_end = std::min(rendered.find('\n', head.size()), rendered.size());
  const std::string_view source =
      std::string_view(rendered).substr(head.size(), source_end - head.size());
  // The expected source: the path turned into UTF-8 with invalid bytes replaced, or "<inline
  // TOML>" when there is no path.
  const std::string lossy = path ? burrowkit::base::to_utf8_lossy(*path) : "<inline TOML>";
  // The source line must end in the position and be plain in every case; only when the converted
  // path is itself plain must it appear verbatim. A path holding a newline, such as one from the
  // path table, may be escaped in any form, but must not break the line.
  if (!source.ends_with(line_column) || !plain(source) ||
      (plain(lossy) && source != lossy + line_column)) {
    violated("rendered diagnostic does not show its source on one line:\n" + show(rendered));
  }
  // Everything after the source line belongs to the optional values.
  const std::size_t rest = source_end;
  // Then one line for each value present, in a fixed order: whatever a value holds, it
  // must neither end the rendering in a line break nor add a line of its own.
  std::vector<std::string_view> labels;
  // The labels are collected in the order the rendering must use: profile, platform, command,
  // field.
  if (diagnostic.profile) labels.push_back("\n  profile: ");
  if (diagnostic.platform) labels.push_back("\n  platform: ");
  if (diagnostic.command) labels.push_back("\n  command: ");
  if (diagnostic.field) labels.push_back("\n  field: ");
  const std::string_view tail = std::string_view(rendered).substr(rest);
  std::size_t line_breaks = 0;
  // Both line feeds and carriage returns are counted, so a value that smuggles either into the
  // rendering changes the count. Example: with a profile and a field present, "\n  profile: x\n
  // field: y" has exactly two breaks.
  for (char c : tail) line_breaks += c == '\n' || c == '\r' ? 1 : 0;
  std::size_t at = 0;
  // When the count already disagrees with the number of labels, the search is skipped and the
  // rendering fails.
  bool ordered = line_breaks == labels.size();
  for (std::string_view label : labels) {
    if (!ordered) break;
    // Each label is searched from where the previous one was found, which enforces the order; the
    // labels differ, so starting at the same position cannot find the previous one again.
    at = tail.find(label, at);
    ordered = at != std::string_view::npos;
  }
  // The three cases that fail: a label missing or out of order, text after the source line when no
  // value is present, or text before the first label.
  if (!ordered || (labels.empty() && !tail.empty()) ||
      (!labels.empty() && !tail.starts_with(labels.front()))) {
    violated("rendered diagnostic does not hold one line per value:\n" + show(rendered));
  }
}

void check_error(std::string_view text, const ConfigError& error,
                 const std::optional<std::string>& path) {
  // The code is a function of the kind alone.
  check(error.code() == burrowkit::config::to_code(error.kind()), "code of the kind");
  const std::string message = error.message();
  check(!message.empty(), "error message is empty");
  // The diagnostic must repeat the error's code and message, then pass every rendering check with
  // the same path.
  const ConfigDiagnostic diagnostic = error.diagnostic();
  check(diagnostic.code == error.code(), "diagnostic code");
  check(diagnostic.message == message, "diagnostic message");
  check_diagnostic(text, diagnostic, path);
  // The reader's own location is only held to being a valid location.
  if (error.own_location()) check_location(text, *error.own_location(), "reader location");
  const auto* context = error.context();
  // Reader errors are excluded: their context location is the reader's, not one looked up by
  // profile and field.
  if (context != nullptr && context->location && error.kind() != ConfigError::Kind::InvalidToml) {
    // Decorated errors are located by their profile and field.
    if (auto at = error.profile_field()) {
      check_points_at(text, *context->location, at->profile, at->field, "error location");
    } else {
      violated("an error without profile is located");
    }
  }
}

// ---------------------------------------------------------------- resolved profiles

void put(std::string& out, std::string_view piece) {
  // Each piece is written as its length, a colon, the bytes and a space, so pieces cannot run
  // together: "ab" becomes "2:ab ", and the pair ("a b", "") differs from ("a", "b ").
  out += std::to_string(piece.size());
  out += ':';
  out += piece;
  out += ' ';
}

// Turns the policy into one string so that same_profile can compare two policies by content; rules
// stay in their order, so reordering them counts as a difference.
std::string policy_text(const burrowkit::policy::SandboxPolicy& policy) {
  namespace bp = burrowkit::policy;
  std::string out;
  const bp::FilesystemPolicy& fs = policy.filesystem;
  put(out, bp::to_string(fs.mode));
  for (const bp::FilesystemRule& rule : fs.rules) {
    out += "rule ";
    // A rule targets either a path selector or a glob pattern; both the debug form and the path
    // are recorded for selectors.
    if (const auto* selector = std::get_if<bp::PathSelector>(&rule.target)) {
      put(out, selector->debug());
      put(out, selector->path());
    } else {
      const auto& pattern = std::get<bp::PathPattern>(rule.target);
      put(out, pattern.absolute() ? "absolute-glob" : "glob");
      put(out, pattern.pattern());
    }
    put(out, bp::to_string(rule.access));
    put(out, bp::to_string(rule.missing_path));
    for (const bp::PathSelector& subpath : rule.read_only_subpaths) {
      put(out, subpath.debug());
      put(out, subpath.path());
    }
  }
  for (const std::string& path : fs.protected_relative_paths) put(out, path);
  // An absent scan depth is written as "-", which no number can produce.
  put(out, fs.glob_scan_max_depth ? std::to_string(*fs.glob_scan_max_depth) : "-");
  const bp::NetworkPolicy& net = policy.network;
  put(out, bp::to_string(net.mode));
  put(out, bp::to_string(net.domain_mode));
  put(out, bp::to_string(net.unix_socket_mode));
  put(out, net.local_network_access ? "local" : "public");
  for (const bp::DomainRule& rule : net.domains()) {
    put(out, rule.pattern());
    put(out, bp::to_string(rule.access()));
  }
  for (const bp::UnixSocketRule& rule : net.unix_sockets()) {
    put(out, rule.path);
    put(out, bp::to_string(rule.access));
  }
  for (const bp::LocalIpcRule& rule : net.local_ipc()) {
    put(out, rule.endpoint.kind() == bp::LocalIpcEndpoint::Kind::UnixSocket ? "socket" : "pipe");
    put(out, rule.endpoint.text());
    put(out, bp::to_string(rule.access));
  }
  return out;
}

// Compares every field of the two contexts one by one.
bool same_source(const ProfileSourceContext& a, const ProfileSourceContext& b) {
  return a.profile == b.profile && a.location == b.location && a.path == b.path &&
         a.command == b.command && a.field_locations == b.field_locations &&
         a.platform == b.platform;
}

// Everything but the source context, which holds the path and the platform.
bool same_profile(const ResolvedProfile& a, const ResolvedProfile& b) {
  // The source context is left out because it carries the path and the platform, which callers
  // vary deliberately; callers compare it separately when they need to.
  return a.workspace_roots == b.workspace_roots && a.executable_roots == b.executable_roots &&
         policy_text(a.policy) == policy_text(b.policy) && a.description == b.description &&
         a.command == b.command && a.gateway == b.gateway && a.approval_mode == b.approval_mode &&
         a.approval_timeout_ms == b.approval_timeout_ms &&
         a.approval_persistence == b.approval_persistence;
}

// Everything compares all of a result; WithoutPath ignores the configuration path, so an inline
// and a file load can agree; Content compares only error kind and message or the profile's
// settings.
enum class Compare { Everything, WithoutPath, Content };

bool same_resolution(const Resolution& a, const Resolution& b, Compare compare) {
  // A success and a failure never match.
  if (a.has_value() != b.has_value()) return false;
  if (!a) {
    if (a.error().kind() != b.error().kind() || a.error().message() != b.error().message()) {
      return false;
    }
    // For failures, Content stops at the kind and message; the other modes also compare the whole
    // diagnostic, locations included.
    if (compare == Compare::Content) return true;
    ConfigDiagnostic x = a.error().diagnostic();
    ConfigDiagnostic y = b.error().diagnostic();
    // Clearing both paths before comparing lets a diagnostic with a path equal one without.
    if (compare == Compare::WithoutPath) x.config_path = y.config_path = std::nullopt;
    return x == y;
  }
  // For successes, the profile's settings come first; the source context is compared only outside
  // Content.
  if (!same_profile(*a, *b)) return false;
  if (compare == Compare::Content) return true;
  // The contexts are compared as clones, so clearing their paths leaves the results themselves
  // untouched.
  ProfileSourceContext x = a->source.clone();
  ProfileSourceContext y = b->source.clone();
  if (compare == Compare::WithoutPath) x.path = y.path = std::nullopt;
  return same_source(x, y);
}

// A comment line put before the text changes nothing but where things are: one line
// further down, that many bytes further on.
constexpr std::string_view kShift = "# one line further down\n";

// The prefix ends in a newline, so the column stays as it is; the line grows by one and the offset
// by the prefix's 24 bytes.
std::optional<SourceLocation> shifted(std::optional<SourceLocation> at) {
  if (at) {
    ++at->line;
    at->offset += kShift.size();
  }
  return at;
}

// The later result must be the earlier one with its locations moved: for a failure, the same kind
// and a diagnostic equal after the shift; for a success, the same settings and a shifted source.
bool same_but_shifted(const Resolution& a, const Resolution& later) {
  if (a.has_value() != later.has_value()) return false;
  if (!a) {
    if (a.error().kind() != later.error().kind()) return false;
    ConfigDiagnostic x = a.error().diagnostic();
    x.location = shifted(x.location);
    return x == later.error().diagnostic();
  }
  if (!same_profile(*a, *later)) return false;
  ProfileSourceContext x = a->source.clone();
  x.location = shifted(x.location);
  // Every field location is shifted too; dereferencing is valid because shifted returns a value
  // whenever it is given one.
  for (auto& [field, at] : x.field_locations) at = *shifted(at);
  return same_source(x, later->source);
}

// Checks one resolved profile against the text it came from, for the name, platform and path it
// was resolved with.
void check_resolved(std::string_view text, const ResolvedProfile& resolved, std::string_view name,
                    std::optional<PlatformId> platform, const std::optional<std::string>& path) {
  const ProfileSourceContext& source = resolved.source;
  // The context must name the profile asked for, the platform asked for and the path of the load
  // (none for an inline load).
  check(source.profile == name, "source context names the resolved profile");
  check(source.platform == platform, "source context carries the platform");
  check(source.path == path, "source context carries the path");
  // A header location must point at a header of this profile.
  if (source.location)
    check_points_at(text, *source.location, name, std::nullopt, "profile header");
  for (const auto& [field, at] : source.field_locations) {
    // Every field location must span its key or a header of the profile.
    check_points_at(text, at, name, field, "field location");
    // A runtime failure built from this context for a field must be located exactly at that field
    // and render correctly; the code and message are arbitrary but non-empty.
    const ConfigDiagnostic diagnostic =
        ConfigDiagnostic::for_runtime_failure(source, "launch_failed", "refused", field);
    check(diagnostic.location == at, "runtime failure is located at its field");
    check_diagnostic(text, diagnostic, path);
  }
  // Without a field the runtime failure must still render with the context's path.
  check_diagnostic(
      text, ConfigDiagnostic::for_runtime_failure(source, "launch_failed", "refused", std::nullopt),
      path);
  // The shown command must be the display form of the resolved one; without a command nothing is
  // shown.
  if (resolved.command) {
    check(
        source.command == burrowkit::config::resolve::display_command(resolved.command->command()),
        "source context shows the command");
  } else {
    check(!source.command, "a profile without command shows one");
  }
  // adjacent_find with "a >= b" finds any pair that is not strictly increasing, so no match means
  // sorted by bytes without repeats; ["/a", "/a"] and ["/b", "/a"] both fail.
  check(std::adjacent_find(resolved.workspace_roots.begin(), resolved.workspace_roots.end(),
                           [](const std::string& a, const std::string& b) { return a >= b; }) ==
            resolved.workspace_roots.end(),
        "workspace roots are in byte order without repeats");
  // A zero approval time-out fails even when everything else resolves.
  check(resolved.approval_timeout_ms != 0, "approval time-out is zero");
  // The policy must pass its own validation and normalize, and the gateway settings their own
  // validation, after resolution has merged everything.
  if (auto valid = resolved.policy.validate(); !valid) {
    violated("resolved policy fails its own rules: " + valid.error().message());
  }
  if (auto normalized = resolved.policy.normalized(); !normalized) {
    violated("resolved policy does not normalize: " + normalized.error().message());
  }
  if (auto valid = resolved.gateway.validate(); !valid) {
    violated("resolved gateway settings fail their own rules: " + valid.error().message());
  }
}

// ---------------------------------------------------------------- outcome shapes

std::string bucket(std::size_t n) {
  // Counts 0, 1 and 2 stay exact; 3 to 7 become "few" and 8 or more "many", so shapes vary over a
  // small set whatever the sizes.
  if (n < 3) return std::to_string(n);
  if (n < 8) return "few";
  return "many";
}

// Declared ahead, because the error overload below calls the message overload.
std::string shape(std::string_view message);

// An outcome with names and numbers blanked: what the pool collects new examples of.
std::string shape(const ConfigError& error) {
  // The code leads every shape, so outcomes of different kinds never share one.
  std::string out(error.code());
  switch (error.kind()) {
    // Both kinds would otherwise give a new shape for every different name.
    case ConfigError::Kind::UnknownProfile:
    case ConfigError::Kind::InvalidProfileName:
      // The name is the whole message.
      return out;
    case ConfigError::Kind::ProfileInheritanceCycle:
      // A cycle is reduced to the bucket of its length, e.g. a cycle through five profiles gives
      // "few".
      return out + " of " + bucket(error.cycle().size());
    default:
      break;
  }
  // For every other kind the shape is the code followed by the reduced message.
  return out + " " + shape(error.message());
}

// Reduces a message to its wording, so the pool collects different kinds of messages and not
// different names.
std::string shape(std::string_view message) {
  // A reader error shows the source line; only its last line says what is wrong.
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Only reader messages keep just their last line; other messages are reduced whole.
  if (message.starts_with("invalid TOML:")) {
    const std::size_t last = message.rfind('\n');
    if (last != std::string_view::npos) message = message.substr(last + 1);
  }
  // Quoted names go; then every word that is not plain lower-case wording (a path, a
  // name shown unquoted, a number) becomes one mark.
  std::string unquoted;
  // The quote being skipped, or 0 outside quotes.
  char closing = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (closing != 0) {
      // Inside double quotes a backslash also skips the next character, so an escaped quote does
      // not end the quoted name.
      if (c == '\\' && closing == '"') ++i;
      if (c == closing) closing = 0;
      continue;
    }
    // The opening quote itself is kept and the rest up to the closing one dropped: `unknown
    // profile "x y"` becomes `unknown profile "`.
    if (c == '"' || c == '`') closing = c;
    unquoted += c;
  }
  std::string out;
  std::size_t start = 0;
  // Output stops growing after about 120 characters, which bounds the length of a shape.
  while (start < unquoted.size() && out.size() < 120) {
    std::size_t end = unquoted.find(' ', start);
    if (end == std::string::npos) end = unquoted.size();
    const std::string_view word = std::string_view(unquoted).substr(start, end - start);
    // A word stays when it is only lower-case letters and the listed punctuation; anything else,
    // e.g. "8192" in "value 8192 too large", becomes "#", giving "value # too large ". An empty
    // word between two spaces counts as wording and stays empty.
    const bool wording = std::all_of(word.begin(), word.end(), [](char c) {
      return (c >= 'a' && c <= 'z') ||
             std::string_view("_-.:,()\"`").find(c) != std::string_view::npos;
    });
    out += wording ? word : std::string_view("#");
    out += ' ';
    start = end + 1;
  }
  return out;
}

// The shape of a success: filesystem mode and rule count, network mode with domain and IPC counts,
// whether there is a command, then root and field-location counts, all bucketed.
std::string resolved_shape(const ResolvedProfile& resolved) {
  namespace bp = burrowkit::policy;
  std::string out = "ok ";
  out += bp::to_string(resolved.policy.filesystem.mode);
  out += bucket(resolved.policy.filesystem.rules.size());
  out += bp::to_string(resolved.policy.network.mode);
  out += bucket(resolved.policy.network.domains().size());
  out += bucket(resolved.policy.network.local_ipc().size());
  out += resolved.command ? "cmd" : "-";
  out += bucket(resolved.workspace_roots.size());
  out += bucket(resolved.executable_roots.size());
  out += bucket(resolved.source.field_locations.size());
  return out;
}

// ---------------------------------------------------------------- one input

struct Outcome {
  // Set when the document loaded; the main loop uses it to choose the part of the pool that gets
  // the input.
  bool loaded = false;
  // Profile resolutions that succeeded and failed, across all platforms, for the progress report.
  std::size_t resolved = 0;
  std::size_t refused = 0;
  // The shape of every outcome of this input; one unseen before makes the input join the pool.
  std::vector<std::string> shapes;
};

// Names that are never in a document, and names that come close to those that are. Each
// input gets a share of them, chosen from its text so that a replay asks the same.
std::vector<std::string> hostile_names(std::string_view text, const Config& config) {
  // clang-format off
  static const std::vector<std::string> kFixed = {
      "", " ", "-", "_", ".", "..", "a b", "a.b", "a\nb", "\t", "\r", "\xC3\xA9", "\xFF", "\xC3",
      std::string("\0", 1), std::string("a\0b", 3), "[profiles.a]", "]", "profiles", "platforms",
      "linux", "\xC2\xA0x", "x\xE3\x80\x80", "x\n[profiles.y", "\n  --> forged:1:1",
      std::string(300, 'p'), std::string(5000, 'q')};
  // clang-format on
  std::size_t mix = std::hash<std::string_view>{}(text);
  // A linear congruential step seeded with the hash of the text, so the same text always asks the
  // same names; the high bits are used since the low bits of such a generator repeat quickly.
  auto next = [&mix](std::size_t n) {
    mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(mix >> 33) % n;
  };
  std::vector<std::string> names;
  // Four fixed names, which may repeat.
  for (int i = 0; i < 4; ++i) names.push_back(kFixed[next(kFixed.size())]);
  std::vector<std::string_view> existing;
  for (const auto& [name, profile] : config.profiles()) existing.push_back(name);
  // Up to four variants of names the document holds: with an extra space, newline, bracket or
  // section, cut short, upper-cased, or carrying a forged header.
  for (int i = 0; i < 4 && !existing.empty(); ++i) {
    const std::string name(existing[next(existing.size())]);
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const std::string derived[] = {name + " ",
                                   name + "\n",
                                   name + "]",
                                   name + ".filesystem",
                                   name + ".platforms.linux",
                                   " " + name,
                                   name.substr(0, name.size() - 1),
                                   upper,
                                   name + "\n[profiles." + name + "]"};
    names.push_back(derived[next(std::size(derived))]);
  }
  // Variants can equal real names, e.g. upper-casing "A" gives "A" and a fixed name such as
  // "linux" may be a profile, so every name the document holds is removed; all that remain must be
  // unknown.
  std::erase_if(names, [&](const std::string& name) { return config.profiles().contains(name); });
  return names;
}

// Asks the document for locations of a name it does not hold, under every platform and with
// awkward field names; whatever it returns must still point at a key or a header of that name.
void exercise_lookups(std::string_view text, const Config& config, const std::string& name) {
  // clang-format off
  static const std::array<std::optional<std::string_view>, 12> fields = {
      std::nullopt, "", ".", "x.", ".x", "command.program", "filesystem.rules.path", "a.b.c.d",
      "inherits", "\n", "program = ", "]"};
  // clang-format on
  for (std::optional<PlatformId> platform : kPlatforms) {
    for (std::optional<std::string_view> field : fields) {
      // A missing location is acceptable; only a location that is returned is checked.
      if (auto at = config.document().location_for(name, platform, field)) {
        check_points_at(text, *at, name, field, "location_for");
      }
    }
    if (auto at = config.document().header_location(name, platform)) {
      check_points_at(text, *at, name, std::nullopt, "header_location");
    }
    // A source context is built even for an unknown name, must name it, and any locations it holds
    // must lie inside the text.
    const ProfileSourceContext context = config.source_context(name, platform, nullptr);
    check(context.profile == name, "source context of any name names it");
    if (context.location) check_location(text, *context.location, "source context header");
    for (const auto& [field, at] : context.field_locations) {
      check_location(text, at, "source context field");
    }
  }
}

void resolve_all(std::string_view text, const Config& inline_config, const Config& file_config,
                 const Config* shifted_config, Outcome& outcome) {
  // The path the file load used, recomputed from the text the same way.
  const std::optional<std::string> path{file_path(text)};
  // Where nothing in the document overrides a platform other than Windows (whose path
  // rules differ), resolving for it must be resolving for no platform.
  std::set<PlatformId> overridden;
  // Collects every platform that any profile has a platforms section for.
  for (const auto& [name, profile] : inline_config.profiles()) {
    for (const auto& [platform, sections] : profile.platforms) overridden.insert(platform);
  }

  std::size_t index = 0;
  for (const auto& [name, profile] : inline_config.profiles()) {
    // A load must refuse invalid names, so every name it kept must pass.
    check(burrowkit::config::resolve::is_valid_profile_name(name),
          "loaded an invalid profile name");
    // Large generated documents get every check on their first profiles and the plain
    // resolution with its checks on the rest, so one input cannot take minutes.
    const bool thorough = index++ < 48;
    std::optional<Resolution> unplatformed;
    for (std::optional<PlatformId> platform : kPlatforms) {
      // The inline resolution for this platform is the reference the other entry points are
      // compared with.
      const Resolution first = inline_config.resolve_with_platform(name, platform);
      if (first) {
        ++outcome.resolved;
        check_resolved(text, *first, name, platform, std::nullopt);
        outcome.shapes.push_back(resolved_shape(*first));
      } else {
        ++outcome.refused;
        check_error(text, first.error(), std::nullopt);
        // An unknown-profile failure is only allowed when it names another profile, such as a
        // missing parent.
        check(first.error().kind() != ConfigError::Kind::UnknownProfile ||
                  first.error().profile() != name,
              "a loaded profile is unknown");
        // This kind reports that resolution broke its own rules, which no input may cause.
        check(first.error().kind() != ConfigError::Kind::ProfileResolutionInvariant,
              "resolution invariant failed");
        if (auto* context = first.error().context()) {
          check(context->platform == platform, "error carries the platform");
        }
        outcome.shapes.push_back("resolve " + shape(first.error()));
      }
      if (!thorough) continue;
      // Resolving twice must give exactly the same result, locations and context included.
      const Resolution again = inline_config.resolve_with_platform(name, platform);
      check(same_resolution(first, again, Compare::Everything), "resolving twice differs");
      // The platform-specific entry point takes a platform, so it is only compared when there is
      // one.
      if (platform) {
        const Resolution direct = inline_config.resolve_for_platform(name, *platform);
        check(same_resolution(first, direct, Compare::Everything),
              "resolve_for_platform differs from resolve_with_platform");
      }
      // The file load must resolve the same way apart from the path, and its own result must carry
      // that path.
      const Resolution from_file = file_config.resolve_with_platform(name, platform);
      if (from_file) {
        check_resolved(text, *from_file, name, platform, path);
      } else {
        check_error(text, from_file.error(), path);
      }
      check(same_resolution(first, from_file, Compare::WithoutPath),
            "the file load resolves differently");
      // Only texts that do not start with a byte order mark have a shifted load.
      if (shifted_config != nullptr) {
        check(same_but_shifted(first, shifted_config->resolve_with_platform(name, platform)),
              "a comment line before the text changes more than the lines of its locations");
      }
      // The no-platform pass comes first in kPlatforms, so for a thorough profile the value is
      // always set before any platform compares against it.
      if (!platform) {
        unplatformed = first;
      } else if (*platform != PlatformId::Windows && !overridden.contains(*platform)) {
        check(same_resolution(*unplatformed, first, Compare::Content),
              "a platform nothing overrides changes the resolution");
      }
      // A profile that only inherits one parent resolves to what the parent does; a
      // failure names the profile being resolved, so only its kind must agree.
      burrowkit::config::RawProfile only_inherits;
      // A default profile with only the inherited list copied; equality with the profile means it
      // sets nothing but that list.
      only_inherits.inherits = profile.inherits;
      if (profile.inherits.size() == 1 && profile == only_inherits) {
        const Resolution parent =
            inline_config.resolve_with_platform(profile.inherits.front(), platform);
        // Settings are compared without the source, which names the child; when both fail only the
        // kinds must agree, and a success against a failure never agrees.
        const bool agree = first && parent
                               ? same_profile(*first, *parent)
                               : !first && !parent && first.error().kind() == parent.error().kind();
        check(agree, "a profile that only inherits resolves differently from its parent");
      }
    }
  }

  // The default profile is resolved for each real platform; the no-platform entry is skipped.
  for (std::optional<PlatformId> platform : kPlatforms) {
    if (!platform) continue;
    const Resolution by_default = inline_config.resolve_default_for_platform(*platform);
    // Without a default the result must be the missing-default error, with a correct diagnostic.
    if (!inline_config.default_profile()) {
      check(!by_default && by_default.error().kind() == ConfigError::Kind::MissingDefaultProfile,
            "no default profile resolves");
      check_error(text, by_default.error(), std::nullopt);
      continue;
    }
    const Resolution named =
        inline_config.resolve_with_platform(*inline_config.default_profile(), platform);
    // Resolving the default must equal resolving it by name in everything, source context
    // included.
    check(same_resolution(by_default, named, Compare::Everything),
          "the default resolves differently from its name");
  }

  // Each hostile name must fail as unknown under every platform, naming itself.
  for (const std::string& name : hostile_names(text, inline_config)) {
    for (std::optional<PlatformId> platform : kPlatforms) {
      const Resolution missing = inline_config.resolve_with_platform(name, platform);
      check(!missing, "a name that is not in the document resolves");
      check(missing.error().kind() == ConfigError::Kind::UnknownProfile &&
                missing.error().profile() == name,
            "a name that is not in the document is not an unknown profile");
      check_error(text, missing.error(), std::nullopt);
      const std::string message = missing.error().message();
      // Even a name holding a newline, such as "a\nb", must not break the message into lines.
      check(message.find('\n') == std::string::npos && message.find('\r') == std::string::npos,
            "an unknown name splits its message");
    }
    // Locations for the same names are then asked for directly.
    exercise_lookups(text, inline_config, name);
  }
}

// Runs every check on one input and returns what it produced; an invariant that fails ends the
// process through violated.
Outcome exercise(const std::string& text) {
  Outcome outcome;
  // The same path resolve_all recomputes, so both checks expect the same one.
  const std::optional<std::string> path{file_path(text)};
  auto inline_config = Config::from_toml(text);
  // The same text is loaded inline and as if read from a file; both must succeed or both fail.
  auto file_config = Config::from_source(text, path);
  check(inline_config.has_value() == file_config.has_value(), "the file load differs");
  // A byte order mark is only allowed first, so such a text is not shifted.
  std::optional<std::expected<Config, ConfigError>> shifted_config;
  // The shifted text starts with the comment line, so a mark that is only allowed first would
  // become an error.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    shifted_config = Config::from_toml(std::string(kShift) + text);
    check(shifted_config->has_value() == inline_config.has_value(),
          "a comment line before the text changes whether it loads");
  }
  // A refused document: both loads must give a valid, correctly rendered error of the same kind
  // and message.
  if (!inline_config) {
    const ConfigError& error = inline_config.error();
    check_error(text, error, std::nullopt);
    check_error(text, file_config.error(), path);
    check(error.kind() == file_config.error().kind() &&
              error.message() == file_config.error().message(),
          "the file load fails differently");
    // The shifted load must fail with the same kind; except for reader errors, its diagnostic must
    // equal the unshifted one moved down one line.
    if (shifted_config) {
      const ConfigError& later = shifted_config->error();
      ConfigDiagnostic expected = error.diagnostic();
      expected.location = shifted(expected.location);
      // The reader's text names its line, so only its kind is compared.
      check(error.kind() == later.kind() &&
                (error.kind() == ConfigError::Kind::InvalidToml || expected == later.diagnostic()),
            "a comment line before the text changes more than the line of its error");
    }
    // The shape is recorded with a "load" prefix, so load and resolution failures of the same kind
    // are distinct outcomes.
    outcome.shapes.push_back("load " + shape(error));
    return outcome;
  }
  // A loaded document: both loads must read the same profiles and default.
  outcome.loaded = true;
  check(inline_config->profiles() == file_config->profiles() &&
            inline_config->default_profile() == file_config->default_profile(),
        "the file load reads differently");
  // The document must keep the text it was given and the file load its path.
  check(inline_config->document().text() == text, "the document keeps its text");
  check(file_config->document().path() == path, "the document keeps its path");
  // A second load of the same text must read the same profiles.
  auto again = Config::from_toml(text);
  check(again && again->profiles() == inline_config->profiles(), "loading twice differs");
  // The shifted document must hold the same profiles and default; only its locations differ.
  if (shifted_config) {
    check((*shifted_config)->profiles() == inline_config->profiles() &&
              (*shifted_config)->default_profile() == inline_config->default_profile(),
          "a comment line before the text changes the document");
  }
  // E.g. a document of four profiles with a default gives "loaded few default".
  outcome.shapes.push_back("loaded " + bucket(inline_config->profiles().size()) +
                           (inline_config->default_profile() ? " default" : ""));
  // A null pointer tells resolve_all that no shifted load exists.
  resolve_all(text, *inline_config, *file_config, shifted_config ? &**shifted_config : nullptr,
              outcome);
  return outcome;
}

// ---------------------------------------------------------------- mutation

// clang-format off
constexpr std::string_view kIntegers[] = {
    "0", "1", "-1", "7", "8191", "8192", "65536", "2305843009213693951", "2305843009213693952",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "170141183460469231731687303715884105727",
    "340282366920938463463374607431768211455", "340282366920938463463374607431768211456",
    "-340282366920938463463374607431768211457", "0x7fffffffffffffff", "0xffffffffffffffff",
    "0o777", "0b1", "1_000", "+5", "-0", "00"};
// Floats past the double range in both directions, signed zero, infinities, NaN and denormal or
// near-limit values.
constexpr std::string_view kFloats[] = {
    "1e400", "-1e400", "1.5", "-0.0", "inf", "-inf", "nan", "1e-400", "4.9e-324",
    "1.7976931348623157e308", "6.02e23", "0.1"};
// Dates, times and date-times in several TOML forms, including a seconds field of 60.
constexpr std::string_view kDateTimes[] = {
    "1979-05-27T07:32:00Z", "1979-05-27", "07:32:00", "1979-05-27 07:32:00.999999-08:00",
    "1979-05-27T00:32:00.5", "9999-12-31T23:59:60Z"};
// Inline tables and arrays, mostly empty, nested or mixing types, in shapes the policy keys take.
constexpr std::string_view kStructures[] = {
    "{}", "[]", "[[]]", "[{}]", "[[], {}]", "{ a = {} }", "{ restricted = {} }", "{ limit = [] }",
    "{ restricted = 1 }", "{ a = {}, b = {} }", "[\"a\", \"a\"]", "[1, \"x\"]",
    "[\"absolute\", \"/x\"]", "[\"workspace\"]", "[\"limit\", 5]", "[\"x\", \"allow\"]",
    "{ \"\" = true }", "{ \".\" = true, \"./\" = true }",
    "{ target = \"absolute\", path = \"/x\" }", "{ target = \"workspace\", path = \"..\" }",
    "{ pattern = \"*\", access = \"allow\" }", "{ path = \"/run/x\", access = \"deny\" }"};
// Words the configuration uses as enumeration values, plus some in other letter case.
constexpr std::string_view kEnumTexts[] = {
    "restricted", "unrestricted", "external", "absolute", "workspace", "workspace-root", "root",
    "minimal", "tmpdir", "slash-tmp", "absolute-glob", "workspace-glob", "read", "write", "deny",
    "error", "skip", "disabled", "enabled", "allow", "all", "core", "none", "include", "exclude",
    "inherit", "null", "pipe", "backend-default", "limit", "unlimited", "preflight", "on-demand",
    "preflight-and-on-demand", "launch", "session", "persistent", "linux", "macos", "windows",
    "Restricted", "LIMIT", "map-executable"};
// Raw contents of strings: the generator escapes them as TOML needs.
const std::vector<std::string> kStrings = {
    "", " ", ".", "..", "./", "../x", "/..", "/a/../b", "/", "//", "/a//b/", "/a/./b", "/usr/bin",
    "/tmp", "/run/x.sock", "C:\\Windows", "c:/x", "\\\\?\\C:\\x", "\\\\.\\pipe\\x",
    "\\\\.\\PIPE\\", "\\\\server\\share", "*", "**", "**/*", "*/", "{a,b}", "{a,b*}*", "[a-",
    "[!x]", "\\", "*.example.com", "..example", "example.com.", ".example", "*.*", "[::1]",
    "[::1%eth0]", "127.0.0.1", "0x7f.1", "::ffff:127.0.0.1", "xn--", "-a.com", "a..b", "LC_*",
    "PATH", "path", "A=B", "=", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x80\x8B", "\xC2\xA0",
    "\xE2\x80\xA8", "\xEF\xBB\xBF", "a\nb", "\n", "\r\n", "\t", "\"", "'", "\x7F", "\x01",
    std::string("\0", 1), std::string("/a\0b", 4), "\n  --> forged:1:1", "[profiles.x]",
    "profile \"x\"", "base", "reader", "x-1", "A_b"};
// Keys the configuration reads, plus quoted, dotted and differently cased keys that it does not.
constexpr std::string_view kKeys[] = {
    "default_profile", "profiles", "description", "inherits", "workspace_roots", "filesystem",
    "network", "local_ipc", "command", "approval", "runtime", "platforms", "mode",
    "glob_scan_max_depth", "additional_protected_paths", "security", "dangerously_allow_git_write",
    "rules", "target", "path", "pattern", "access", "missing_path", "read_only_subpaths",
    "domain_mode", "unix_socket_mode", "local_network_access", "gateway", "domains",
    "unix_sockets", "named_pipes", "handshake_timeout_ms", "dns_timeout_ms", "connect_timeout_ms",
    "response_header_timeout_ms", "relay_idle_timeout_ms", "max_concurrent_connections",
    "max_requests_per_connection", "max_resolved_addresses", "http_header_bytes",
    "relay_byte_limit", "program", "args", "working_directory", "environment", "stdio", "timeout",
    "inherit", "filters", "set", "remove", "stdin", "stdout", "stderr", "milliseconds",
    "timeout_ms", "on_timeout", "persistence", "executable_roots", "linux", "macos", "windows",
    "\"a b\"", "a.b", "\"\"", "'x'", "\"\\u0000\"", "Mode", "__datetime"};
// Suffixes after "[profiles.NAME"; the empty one gives the profile table itself, and one names a
// platform outside kPlatforms.
constexpr std::string_view kSections[] = {
    "", ".filesystem", ".filesystem.security", ".network", ".network.gateway", ".local_ipc",
    ".command", ".command.environment", ".command.environment.filters", ".command.environment.set",
    ".command.stdio", ".command.timeout", ".approval", ".runtime", ".workspace_roots",
    ".platforms", ".platforms.linux", ".platforms.macos", ".platforms.windows",
    ".platforms.linux.filesystem", ".platforms.macos.network", ".platforms.windows.command",
    ".platforms.linux.runtime", ".platforms.windows.approval", ".platforms.freebsd", ".inherits",
    ".description"};
// Suffixes for "[[profiles.NAME...]]" headers; the empty one makes the profile itself an array of
// tables.
constexpr std::string_view kArraySections[] = {
    ".filesystem.rules", ".network.domains", ".network.unix_sockets",
    ".filesystem.rules.read_only_subpaths", ".platforms.linux.filesystem.rules",
    ".platforms.windows.network.domains", ""};
// Raw fragments inserted at byte level without escaping: TOML punctuation, escapes, keywords and
// bytes that are not valid text.
constexpr std::string_view kTokens[] = {
    "=", ".", ",", "[", "]", "[[", "]]", "{", "}", "#", "\r\n", "\n", "\"", "'", "\"\"\"", "'''",
    "\\", "\\u", "\\U0010FFFF", "\\uD800", "\\x00", "\\e", "true", "false", "inf", "nan", "0x",
    "_", "e+", "1979-05-27", "T07:32:00", "Z", " ", "\t", "\xC2\xA0", "\xFF", "\xC0\x80",
    "\xED\xA0\x80", "\xF4\x90\x80\x80", std::string_view("\0", 1), "\x7F", "\x1B", "profiles.",
    "[profiles.", "platforms.", "inherits = ", "\xEF\xBB\xBF"};
// clang-format on

bool is_bare_key(std::string_view name) {
  // TOML bare keys: ASCII letters, digits, underscore and hyphen; the empty name is not one and
  // must be quoted.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string basic_string(std::string_view raw) {
  std::string out = "\"";
  for (unsigned char c : raw) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Produces new inputs from a base input by editing lines, keys, values or bytes; its random stream
// is the only source of chance, so a seed and the same seed files reproduce a run.
class Mutator {
 public:
  // Every line of every seed, newline included, goes into lines_, and each seed is also cut into
  // blocks that each start at a line beginning with '['.
  Mutator(std::uint64_t seed, const std::vector<std::string>& seeds) : rng_(seed) {
    for (const std::string& seed_text : seeds) {
      std::vector<std::string> lines = split_lines(seed_text);
      std::string block;
      for (const std::string& line : lines) {
        lines_.push_back(line);
        // The first header of a seed closes the block of lines above it, so text before the first
        // header forms a block of its own.
        if (line.starts_with("[") && !block.empty()) {
          blocks_.push_back(std::move(block));
          block.clear();
        }
        block += line;
      }
      if (!block.empty()) blocks_.push_back(std::move(block));
    }
    // Keeps lines_ non-empty, so inserting a seed line always has one to pick.
    if (lines_.empty()) lines_.push_back("x = 1\n");
  }

  // Returns 0 for an empty range instead of dividing by zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
  // A uniform pick from any sized container. It returns a reference, so a temporary container
  // passed in must be read within the same full expression, as callers do by copying the value at
  // once.
  template <class C>
  const auto& pick(const C& items) {
    return *std::next(std::begin(items), static_cast<std::ptrdiff_t>(below(std::size(items))));
  }

  std::string mutate(const std::string& base, const std::vector<std::string>& pool) {
    std::string text = base;
    // One in eight inputs gets 1 to 12 rounds, the others 1 to 4.
    const std::size_t rounds = one_in(8) ? 1 + below(12) : 1 + below(4);
    for (std::size_t i = 0; i < rounds; ++i) {
      mutate_once(text, pool);
      // Capped after each round, so repeated insertions cannot grow a text past 256 KiB.
      if (text.size() > kMaxSize) text.resize(kMaxSize);
    }
    return text;
  }

 private:
  static constexpr std::size_t kMaxSize = 256 * 1024;

  // Each line keeps its '\n', so join gives back the text exactly; a last line without one is kept
  // as it is, and an empty text gives no lines.
  static std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t newline = text.find('\n', start);
      const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
      lines.emplace_back(text.substr(start, end - start));
      start = end;
    }
    return lines;
  }

  static std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
  }

  // Finds "profiles." anywhere, strings included, and takes the run of bare-key characters after
  // it: "[profiles.dev.command]" gives "dev". Quoted names give nothing; each name is listed once.
  static std::vector<std::string> profile_names(std::string_view text) {
    std::vector<std::string> names;
    constexpr std::string_view kPrefix = "profiles.";
    for (std::size_t pos = text.find(kPrefix); pos != std::string_view::npos;
         pos = text.find(kPrefix, pos + 1)) {
      std::size_t end = pos + kPrefix.size();
      while (end < text.size() && is_bare_key(text.substr(end, 1))) ++end;
      if (end > pos + kPrefix.size()) {
        std::string name(text.substr(pos + kPrefix.size(), end - pos - kPrefix.size()));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
    return names;
  }

  // Half the time a plain entry of kStrings; otherwise a long run of one byte, a concatenation of
  // 1 to 6 entries, or an enumeration word.
  std::string raw_string() {
    switch (below(6)) {
      case 0:
        // The run repeats one of six bytes; the last two indices pick a single non-ASCII byte, so
        // such a run is not valid UTF-8.
        return std::string(pick(std::array<std::size_t, 5>{64, 255, 256, 4096, 20000}),
                           "a/.*\xC3\xA9"[below(6)]);
      case 1: {
        std::string out;
        for (std::size_t i = 0, n = 1 + below(6); i < n; ++i) out += pick(kStrings);
        return out;
      }
      case 2:
        return std::string(pick(kEnumTexts));
      default:
        return pick(kStrings);
    }
  }

  // Six times in ten the string is escaped; otherwise it is written unescaped in literal,
  // multi-line or basic form, which may end the string early or hold raw controls.
  std::string string_value(std::string_view raw) {
    // Mostly well-formed; sometimes literal, multi-line or unescaped (which the reader
    // must refuse cleanly).
    switch (below(10)) {
      case 0:
        // A single-quoted literal cannot hold a quote or a newline; in those cases the escaped
        // form is used.
        if (raw.find('\'') == std::string_view::npos && raw.find('\n') == std::string_view::npos)
          return "'" + std::string(raw) + "'";
        break;
      case 1:
        return "'''" + std::string(raw) + "'''";
      case 2:
        return "\"\"\"" + std::string(raw) + "\"\"\"";
      case 3:
        return "\"" + std::string(raw) + "\"";
      default:
        break;
    }
    return basic_string(raw);
  }

  // Bare names are mostly written bare, but one in eight is quoted anyway; names that are not bare
  // are always quoted.
  std::string name_key(std::string_view name) {
    if (is_bare_key(name) && !one_in(8)) return std::string(name);
    if (one_in(4) && name.find('\'') == std::string_view::npos &&
        name.find('\n') == std::string_view::npos) {
      return "'" + std::string(name) + "'";
    }
    return basic_string(name);
  }

  std::string value(int depth = 0) {
    // Below three levels of nesting arrays, inline tables and deep nesting may also be chosen;
    // from the third level on only scalars and fixed structures are, which ends the recursion.
    switch (below(depth > 2 ? 8 : 11)) {
      case 0:
        return std::string(pick(kIntegers));
      case 1:
        return std::string(pick(kFloats));
      case 2:
        return std::string(pick(kDateTimes));
      case 3:
        return one_in(2) ? "true" : "false";
      case 4:
        return std::string(pick(kStructures));
      case 5:
      case 6:
        return string_value(raw_string());
      case 7:
        return basic_string(pick(kEnumTexts));
      case 8: {
        std::string out = "[";
        for (std::size_t i = 0, n = below(5); i < n; ++i) {
          if (i > 0) out += ", ";
          out += value(depth + 1);
        }
        return out + "]";
      }
      case 9: {
        std::string out = "{ ";
        for (std::size_t i = 0, n = below(4); i < n; ++i) {
          if (i > 0) out += ", ";
          out += std::string(pick(kKeys)) + " = " + value(depth + 1);
        }
        return out + " }";
      }
      default: {
        // The default case builds n openings followed by n matching closings, up to 3000 levels
        // deep, as arrays or as tables of one key.
        const std::size_t n = pick(std::array<std::size_t, 4>{8, 64, 200, 3000});
        const bool table = one_in(2);
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += table ? "{ a = " : "[";
        for (std::size_t i = 0; i < n; ++i) out += table ? " }" : "]";
        return out;
      }
    }
  }

  std::string path_text() {
    static constexpr std::string_view kParts[] = {
        "",   ".",    "..", "a",    "A",     "*",   "**", "x.sock", "\xC3\xA9", "a b",
        "C:", "pipe", "~",  ".git", "{a,b}", "[x]", "?",  " ",      "\\"};
    // A leading slash half the time, a backslash one time in eight, nothing otherwise.
    std::string out = one_in(2) ? "/" : (one_in(4) ? "\\" : "");
    for (std::size_t i = 0, n = below(5); i < n; ++i) {
      // Parts are mostly joined by slashes, one time in six by a backslash.
      if (i > 0) out += one_in(6) ? "\\" : "/";
      out += pick(kParts);
    }
    if (one_in(8)) out += "/";
    return out;
  }

  std::string some_path() { return one_in(2) ? path_text() : pick(kStrings); }

  // A list of 0 to 4 strings, paths when asked for and arbitrary strings otherwise.
  std::string string_list(bool paths) {
    std::string out = "[";
    for (std::size_t i = 0, n = below(5); i < n; ++i) {
      if (i > 0) out += ", ";
      out += string_value(paths ? some_path() : raw_string());
    }
    return out + "]";
  }

  std::string enum_of(std::string_view key) {
    struct Family {
      std::string_view key;
      std::array<std::string_view, 4> texts;
    };
    // Repeated entries weight a family's choice, e.g. "skip" twice for missing_path; a key without
    // a family, such as "filters", always gets a word from kEnumTexts.
    static constexpr Family kFamilies[] = {
        {"target", {"absolute", "workspace", "workspace-root", "workspace-glob"}},
        {"access", {"read", "write", "deny", "allow"}},
        {"mode", {"restricted", "external", "enabled", "limit"}},
        {"missing_path", {"error", "skip", "skip", "error"}},
        {"domain_mode", {"disabled", "enabled", "restricted", "enabled"}},
        {"unix_socket_mode", {"disabled", "enabled", "restricted", "restricted"}},
        {"local_network_access", {"allow", "deny", "allow", "deny"}},
        {"inherit", {"all", "core", "none", "none"}},
        {"stdin", {"inherit", "null", "pipe", "pipe"}},
        {"stdout", {"inherit", "null", "pipe", "pipe"}},
        {"stderr", {"inherit", "null", "pipe", "pipe"}},
        {"on_timeout", {"deny", "deny", "deny", "deny"}},
        {"persistence", {"launch", "session", "persistent", "session"}},
    };
    for (const Family& family : kFamilies) {
      // Seven times in eight a key with a family gets a word of that family.
      if (family.key == key && !one_in(8)) return basic_string(pick(family.texts));
    }
    return basic_string(pick(kEnumTexts));
  }

  // Numbers at the edges of common integer widths, plus zero and a negative one.
  std::string unsigned_value() {
    // clang-format off
    static constexpr std::string_view kUnsigned[] = {
        "0", "1", "2", "8191", "8192", "1000", "2305843009213693951", "2305843009213693952",
        "9223372036854775807", "18446744073709551615", "18446744073709551614", "-1"};
    // clang-format on
    return std::string(pick(kUnsigned));
  }

  // A value of the type `key` takes, mostly, so that documents get past the reader and
  // reach resolution with odd contents.
  std::string typed_value(std::string_view key, std::string_view text) {
    // One time in six any value, whatever the key expects.
    if (one_in(6)) return value();
    if (key == "description" || key == "program") return string_value(raw_string());
    if (key == "path" || key == "working_directory" || key == "pattern") {
      return string_value(some_path());
    }
    // Every key ending in "_ms" or starting with "max_" counts as numeric, along with the listed
    // ones.
    if (key.ends_with("_ms") || key.starts_with("max_") || key == "milliseconds" ||
        key == "glob_scan_max_depth" || key == "http_header_bytes") {
      return unsigned_value();
    }
    if (key == "relay_byte_limit") return one_in(3) ? "\"unlimited\"" : unsigned_value();
    if (key == "dangerously_allow_git_write") return one_in(2) ? "true" : "false";
    // Drops the 11 characters of "inherits = " and keeps the list with its newline, so the line
    // gets an empty line after it.
    if (key == "inherits") return inherits_line(text).substr(11, std::string::npos);
    if (key == "default_profile") return string_value(name(text));
    // Lists of strings; all but args and remove hold paths. unix_sockets only takes this form half
    // the time and otherwise falls through to the list of tables below.
    if (key == "args" || key == "additional_protected_paths" || key == "executable_roots" ||
        key == "remove" || key == "named_pipes" || (key == "unix_sockets" && one_in(2))) {
      return string_list(key != "args" && key != "remove");
    }
    // Inline tables of 0 to 3 entries: roots mapped to booleans, variables to strings, filters to
    // enumeration words.
    if (key == "workspace_roots" || key == "set" || key == "filters") {
      std::string out = "{ ";
      for (std::size_t i = 0, n = below(4); i < n; ++i) {
        if (i > 0) out += ", ";
        out += basic_string(key == "workspace_roots" ? some_path() : raw_string()) + " = ";
        if (key == "workspace_roots") {
          out += one_in(3) ? "false" : "true";
        } else if (key == "set") {
          out += string_value(raw_string());
        } else {
          out += enum_of("filters");
        }
      }
      return out + " }";
    }
    // Arrays of 0 to 3 inline tables with the fields each rule takes; a sub-path rule leaves out
    // its path one time in three.
    if (key == "domains" || key == "unix_sockets" || key == "read_only_subpaths" ||
        key == "rules") {
      std::string out = "[";
      for (std::size_t i = 0, n = below(4); i < n; ++i) {
        if (i > 0) out += ", ";
        if (key == "domains") {
          out += "{ pattern = " + string_value(pick(kStrings)) + ", access = " + enum_of("access") +
                 " }";
        } else if (key == "unix_sockets") {
          out += "{ path = " + string_value(some_path()) + ", access = " + enum_of("access") + " }";
        } else if (key == "read_only_subpaths") {
          out += "{ target = " + enum_of("target") +
                 (one_in(3) ? "" : ", path = " + string_value(some_path())) + " }";
        } else {
          out += "{ target = " + enum_of("target") + ", " + (one_in(2) ? "path" : "pattern") +
                 " = " + string_value(some_path()) + ", access = " + enum_of("access") + " }";
        }
      }
      return out + "]";
    }
    // Enumeration keys: ends_with("mode") covers mode, domain_mode and unix_socket_mode, and
    // starts_with("std") also takes stdio, which has no family.
    if (key == "target" || key == "access" || key.ends_with("mode") || key == "missing_path" ||
        key == "local_network_access" || key == "inherit" || key.starts_with("std") ||
        key == "on_timeout" || key == "persistence") {
      return enum_of(key);
    }
    return value();
  }

  std::string name(std::string_view text) {
    const std::vector<std::string> existing = profile_names(text);
    // Half the time, when the text names profiles, one of them, so mutations mostly touch real
    // profiles.
    if (!existing.empty() && one_in(2)) return pick(existing);
    if (one_in(3)) return pick(kStrings);
    static constexpr std::string_view kNames[] = {"a", "b", "dev", "base", "x-1", "9", "A", "Z_z"};
    std::string out(pick(kNames));
    if (one_in(4)) out += std::to_string(below(50));
    // One time in sixteen a name of 200 to 2199 bytes replaces the short one.
    if (one_in(16)) out = std::string(200 + below(2000), 'n');
    return out;
  }

  std::string header(std::string_view text) {
    const std::string key = name_key(name(text));
    // One time in four an array-of-tables header.
    if (one_in(4)) return "[[profiles." + key + std::string(pick(kArraySections)) + "]]\n";
    return "[profiles." + key + std::string(pick(kSections)) + "]\n";
  }

  std::string key_value(std::string_view text) {
    const std::string key(pick(kKeys));
    // One time in eight the key is dotted under another; the value still takes the type of the
    // last key.
    const std::string written = one_in(8) ? std::string(pick(kKeys)) + "." + key : key;
    return written + (one_in(6) ? "=" : " = ") + typed_value(key, text) + "\n";
  }

  std::string inherits_line(std::string_view text) {
    std::string out = "inherits = [";
    // 0 to 4 names, so an empty parent list is possible.
    for (std::size_t i = 0, n = below(5); i < n; ++i) {
      if (i > 0) out += ", ";
      out += basic_string(name(text));
    }
    return out + "]\n";
  }

  // Lines that look like headers and keys, inside a multi-line string where the reader
  // accepts anything: the location search reads the text, not the document, so it meets
  // header lines that run past a name, stop short of it or never close.
  std::string embedded_lines(std::string_view text) {
    static constexpr std::string_view kEnds[] = {"",         " ",  "\t",        "]",
                                                 " ]",       ".",  ".command]", ".platforms.linux",
                                                 "\xC2\xA0", "\r", ". ",        "]]"};
    // Chooses between a literal and a basic multi-line string, which decides what the filter below
    // removes.
    const bool literal = one_in(2);
    // A description fits in any profile table, so the document mostly still loads.
    const std::string key = one_in(4) ? std::string(pick(kKeys)) : "description";
    std::string out = key + (literal ? " = '''\n" : " = \"\"\"\n");
    for (std::size_t i = 0, n = 1 + below(4); i < n; ++i) {
      // Each line is either a key with a number or the start of a profile header followed by one
      // of the endings.
      std::string line = one_in(4) ? std::string(pick(kKeys)) + " = 1"
                                   : "[profiles." + name(text) + std::string(pick(kEnds));
      if (one_in(3)) {
        // One time in three the line is indented, sometimes with a non-ASCII space.
        line = std::string(pick(std::array<std::string_view, 3>{" ", "\t", "\xE3\x80\x80"})) + line;
      }
      // Keep what would end the string or change the line (escapes, controls) out.
      std::erase_if(line, [literal](char c) {
        // A literal loses its single quotes and a basic string its backslashes and double quotes,
        // so the line cannot close or escape the string; controls other than tab and carriage
        // return go too.
        return (literal ? c == '\'' : c == '\\' || c == '"') ||
               (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') || c == 0x7F;
      });
      out += line + "\n";
    }
    return out + (literal ? "'''\n" : "\"\"\"\n");
  }

  // A chain of profiles, each inheriting the next, with diamonds, a cycle or a dangling
  // end now and then.
  std::string chain(std::string_view text) {
    // Mostly 1 to 40 profiles; one time in 64 a chain of 200 to 1499, long enough to test deep
    // inheritance.
    const std::size_t length = one_in(64) ? 200 + below(1300) : 1 + below(40);
    // A numbered stem, so that two chains in one text mostly get different names; e.g. stem "c7_"
    // and length 3 give c7_0, c7_1 and c7_2, each inheriting the next.
    const std::string stem = "c" + std::to_string(below(100)) + "_";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
      out += "[profiles." + stem + std::to_string(i) + "]\ninherits = [";
      if (i + 1 < length) {
        out += "\"" + stem + std::to_string(i + 1) + "\"";
        // One time in four a second parent further down the chain, which forms a diamond.
        if (i + 2 < length && one_in(4))
          out += ", \"" + stem + std::to_string(i + 2 + below(length - i - 2)) + "\"";
      } else if (one_in(3)) {
        // The last profile points back to a random member of the chain, possibly itself.
        out += "\"" + stem + std::to_string(below(length)) + "\"";  // a cycle
      } else if (one_in(2)) {
        // Otherwise sometimes a name that may exist elsewhere or nowhere.
        out += basic_string(name(text));
      }
      out += "]\n";
      if (one_in(6)) out += key_value(text);
      if (one_in(10))
        out += "[profiles." + stem + std::to_string(i) + std::string(pick(kSections)) + "]\n" +
               key_value(text);
    }
    // One time in three the chain's first profile becomes the default.
    if (one_in(3)) out = "default_profile = \"" + stem + "0\"\n" + out;
    return out;
  }

  // Renames one profile named in the text, in its headers and, three times in four, in every
  // quoted occurrence of its name as well.
  void rename_profile(std::string& text) {
    const std::vector<std::string> existing = profile_names(text);
    if (existing.empty()) return;
    const std::string& from = pick(existing);
    std::string to = one_in(2) ? pick(kStrings) : name(text);
    // One time in four the new name is the old one plus a space, newline, dot, tab, non-ASCII
    // space or nothing.
    if (one_in(4))
      to = from +
           std::string(pick(std::array<std::string_view, 6>{" ", "\n", ".", "\t", "\xC2\xA0", ""}));
    const std::string key = name_key(to);
    const std::string quoted = basic_string(to);
    const bool everywhere = !one_in(4);
    std::string out;
    std::size_t pos = 0;
    const std::string header_from = "profiles." + from;
    const std::string string_from = "\"" + from + "\"";
    while (pos < text.size()) {
      if (text.compare(pos, header_from.size(), header_from) == 0) {
        const std::size_t end = pos + header_from.size();
        // The header only matches when followed by a dot, a bracket, a space or the end, so
        // renaming "dev" leaves "profiles.devx" alone.
        if (end >= text.size() || text[end] == '.' || text[end] == ']' || text[end] == ' ') {
          out += "profiles." + key;
          pos = end;
          // When renaming in one place only, the rest of the text is copied unchanged after the
          // first header.
          if (!everywhere) {
            out.append(text, pos);
            break;
          }
          continue;
        }
      }
      if (everywhere && text.compare(pos, string_from.size(), string_from) == 0) {
        out += quoted;
        pos += string_from.size();
        continue;
      }
      // The scan moves through the old text, so a new name that contains the old one is not
      // replaced again.
      out += text[pos++];
    }
    text = std::move(out);
  }

  // Replaces the value of one line holding '=' with a value typed for its key; the rest of the
  // line, comments included, is replaced, and the line ends in a newline afterwards.
  void replace_value(std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    std::vector<std::size_t> assignments;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find('=') != std::string::npos) assignments.push_back(i);
    }
    if (assignments.empty()) return;
    std::string& line = lines[pick(assignments)];
    const std::size_t eq = line.find('=');
    // The key is a view into the line's buffer; the new line is built completely before it is
    // assigned, so the view stays valid while typed_value reads it.
    std::string_view key(line.data(), eq);
    while (!key.empty() && is_white_ascii(key.back())) key.remove_suffix(1);
    while (!key.empty() && is_white_ascii(key.front())) key.remove_prefix(1);
    // For a dotted key only the last part chooses the type.
    if (const std::size_t dot = key.rfind('.'); dot != std::string_view::npos)
      key.remove_prefix(dot + 1);
    line = line.substr(0, eq + 1) + " " + typed_value(key, text) + "\n";
    text = join(lines);
  }

  // Replaces everything before the first '=' of a line that is not a header with a random key,
  // leading white space included.
  void rename_key(std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    std::vector<std::size_t> assignments;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find('=') != std::string::npos && !lines[i].starts_with("["))
        assignments.push_back(i);
    }
    if (assignments.empty()) return;
    std::string& line = lines[pick(assignments)];
    line = std::string(pick(kKeys)) + " " + line.substr(line.find('='));
    text = join(lines);
  }

  // Finds every quoted occurrence of an enumeration word and replaces one of them, from its
  // opening quote to the next quote, with another word or, one time in four, any value.
  void replace_enum(std::string& text) {
    std::vector<std::size_t> positions;
    for (std::string_view word : kEnumTexts) {
      const std::string quoted = "\"" + std::string(word) + "\"";
      for (std::size_t pos = text.find(quoted); pos != std::string::npos;
           pos = text.find(quoted, pos + 1)) {
        positions.push_back(pos);
      }
    }
    if (positions.empty()) return;
    const std::size_t pos = pick(positions);
    const std::size_t end = text.find('"', pos + 1);
    text.replace(pos, end + 1 - pos, one_in(4) ? value() : basic_string(pick(kEnumTexts)));
  }

  // Eight edits of single bytes or short stretches: flip a bit, set a byte, insert a byte or
  // token, erase or duplicate a stretch, splice from another input, or change line ends.
  void byte_level(std::string& text, const std::vector<std::string>& pool) {
    const std::size_t size = text.size();
    switch (below(8)) {
      case 0:
        // Edits that need an existing byte are skipped on an empty text, since below(0) would
        // point at index 0.
        if (size > 0) text[below(size)] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        if (size > 0) text[below(size)] = static_cast<char>(below(256));
        break;
      case 2:
        text.insert(below(size + 1), 1, static_cast<char>(below(256)));
        break;
      case 3:
        text.insert(below(size + 1), pick(kTokens));
        break;
      case 4:
        if (size > 0) {
          const std::size_t at = below(size);
          // Erases 1 to 64 bytes, never past the end.
          text.erase(at, 1 + below(std::min<std::size_t>(size - at, 64)));
        }
        break;
      case 5:
        if (size > 0) {
          const std::size_t at = below(size);
          // Copies up to 128 bytes and inserts them at any position, the end included.
          const std::string piece =
              text.substr(at, 1 + below(std::min<std::size_t>(size - at, 128)));
          text.insert(below(size + 1), piece);
        }
        break;
      case 6: {
        // Splice: a stretch of another input.
        const std::string& other = pick(pool);
        if (other.empty()) break;
        const std::size_t at = below(other.size());
        text.insert(below(size + 1),
                    other.substr(at, 1 + below(std::min<std::size_t>(other.size() - at, 512))));
        break;
      }
      default: {
        // Line ends: all CRLF, or a stray carriage return.
        if (one_in(2)) {
          std::string out;
          for (char c : text) {
            // Every newline gets a carriage return in front of it, so an existing CRLF becomes CR
            // CR LF.
            if (c == '\n') out += '\r';
            out += c;
          }
          text = std::move(out);
        } else {
          text.insert(below(size + 1), "\r");
        }
        break;
      }
    }
  }

  // Nineteen choices; the two above 16 fall to byte_level, which therefore runs for two in
  // nineteen mutations.
  void mutate_once(std::string& text, const std::vector<std::string>& pool) {
    std::vector<std::string> lines = split_lines(text);
    const std::size_t count = lines.size();
    // Cases that edit lines end with break and are joined below; cases that edit the text directly
    // return at once, since the join would otherwise overwrite their result with the unchanged
    // lines.
    switch (below(19)) {
      case 0:
        if (count > 0) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(below(count)));
        break;
      case 1:
        if (count > 0) {
          const std::string line = lines[below(count)];
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(below(count + 1)), line);
        }
        break;
      case 2:
        // Both indices may be the same, which leaves the text unchanged.
        if (count > 1) std::swap(lines[below(count)], lines[below(count)]);
        break;
      case 3:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(below(count + 1)), pick(lines_));
        break;
      case 4:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(below(count + 1)), header(text));
        break;
      case 5:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(below(count + 1)),
                     key_value(text));
        break;
      case 6:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(below(count + 1)),
                     inherits_line(text));
        break;
      case 7: {
        // A block of a seed, moved to a profile of this text or a new one.
        std::string block = pick(blocks_);
        const std::vector<std::string> names = profile_names(block);
        if (!names.empty()) {
          const std::string target = name_key(name(text));
          const std::string from = "profiles." + names.front();
          for (std::size_t pos = block.find(from); pos != std::string::npos;
               pos = block.find(from, pos + 1)) {
            block.replace(pos, from.size(), "profiles." + target);
          }
        }
        // A newline is added first when the text does not end in one, so the block starts a line
        // of its own.
        text += (text.empty() || text.back() == '\n' ? "" : "\n") + block;
        return;
      }
      case 8:
        text += chain(text);
        return;
      case 9:
        rename_profile(text);
        return;
      case 10:
      case 11:
        replace_value(text);
        return;
      case 12:
        rename_key(text);
        return;
      case 13:
        replace_enum(text);
        return;
      case 14: {
        // A stretch of lines of another input.
        const std::vector<std::string> other = split_lines(pick(pool));
        // The pool passed in is never empty, since Pool::any falls back to the seeds; an empty
        // input picked from it leaves the lines unchanged.
        if (other.empty()) break;
        const std::size_t from = below(other.size());
        // Up to 30 consecutive lines of the other input.
        const std::size_t n = 1 + below(std::min<std::size_t>(other.size() - from, 30));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(below(count + 1)),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 16:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(below(count + 1)),
                     embedded_lines(text));
        break;
      case 15:
        // A default_profile line put first, naming a profile of the text or holding any string.
        text = "default_profile = " + string_value(one_in(2) ? name(text) : raw_string()) + "\n" +
               text;
        return;
      default:
        byte_level(text, pool);
        return;
    }
    text = join(lines);
  }

  // Seeded once from BURROWKIT_FUZZ_SEED or the clock; the pool draws from it as well, so every
  // random choice of a run comes from this one stream.
  std::mt19937_64 rng_;
  // Every seed line, inserted as it is by one mutation.
  std::vector<std::string> lines_;
  // Seed blocks starting at headers, appended by another mutation.
  std::vector<std::string> blocks_;
};

// ---------------------------------------------------------------- driver

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  // An unset or empty variable gives the fallback; anything that is not entirely a base-10 number
  // ends the run with status 2.
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == nullptr || *end != '\0') {
    std::fprintf(stderr, "config_mutate: %s is not a number: %s\n", name, text);
    std::exit(2);
  }
  return value;
}

// Reads the whole file in binary, so NUL and carriage returns survive; a file that cannot be
// opened gives nothing.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A directory contributes the regular files directly inside it, without recursion; any other
// argument is taken as a file. The error-code overloads keep a missing place from throwing.
std::vector<std::string> load_seeds(const std::vector<std::string>& places) {
  std::vector<std::filesystem::path> files;
  for (const std::string& place : places) {
    std::error_code error;
    if (std::filesystem::is_directory(place, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(place, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.emplace_back(place);
    }
  }
  std::sort(files.begin(), files.end());  // the order of a directory is not reproducible
  std::vector<std::string> seeds;
  for (const auto& file : files) {
    auto text = read_file(file);
    // A seed that cannot be read ends the run with status 2 instead of being skipped, so a seed
    // list always means the same inputs.
    if (!text) {
      std::fprintf(stderr, "config_mutate: cannot read seed %s\n", file.c_str());
      std::exit(2);
    }
    seeds.push_back(std::move(*text));
  }
  return seeds;
}

// The inputs mutations start from: the seeds, then those that gave a new outcome. Inputs
// that load reach resolution, so they are picked as often as all others together.
struct Pool {
  // Each of the two parts of the pool holds at most this many inputs; beyond it a new input
  // replaces a random one.
  static constexpr std::size_t kLimit = 2048;
  std::vector<std::string> seeds;
  std::vector<std::string> loaded;
  std::vector<std::string> refused;

  // Two in eight picks come from the seeds, four from the inputs that loaded and two from those
  // refused; when a part is empty its share goes to another, e.g. with no refused inputs choices 6
  // and 7 also pick a loaded one.
  const std::string& pick(Mutator& mutator) const {
    const std::size_t choice = mutator.below(8);
    if (choice < 2 || (loaded.empty() && refused.empty()))
      return seeds[mutator.below(seeds.size())];
    if ((choice < 6 && !loaded.empty()) || refused.empty()) {
      return loaded[mutator.below(loaded.size())];
    }
    return refused[mutator.below(refused.size())];
  }

  // Adding to a full part overwrites a random entry, so the pool keeps changing without growing.
  void add(Mutator& mutator, std::string input, bool was_loaded) {
    std::vector<std::string>& part = was_loaded ? loaded : refused;
    if (part.size() < kLimit) {
      part.push_back(std::move(input));
    } else {
      part[mutator.below(part.size())] = std::move(input);
    }
  }

  // Splices take their pieces from any input.
  const std::vector<std::string>& any(Mutator& mutator) const {
    // A third of the time each part, falling back to the seeds when the chosen part is empty.
    const std::size_t choice = mutator.below(3);
    if (choice == 1 && !loaded.empty()) return loaded;
    if (choice == 2 && !refused.empty()) return refused;
    return seeds;
  }
};

// Runs every check on each file once, in order; the first file that cannot be read ends the replay
// with status 2.
int replay(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    auto text = read_file(file);
    if (!text) {
      std::fprintf(stderr, "config_mutate: cannot read %s\n", file.c_str());
      return 2;
    }
    // The input is a file already, so a failure writes no copy of it.
    std::fprintf(stderr, "config_mutate: replaying %s\n", file.c_str());
    // g_input stays null in a replay, so save_input writes nothing on a failure.
    const Outcome outcome = exercise(*text);
    // One summary line per file on stdout, after all its checks passed.
    std::printf("%s: %s, %zu resolved, %zu refused\n", file.c_str(),
                outcome.loaded ? "loaded" : "refused", outcome.resolved, outcome.refused);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every handler is installed before any input runs, so even a failure in the first seed keeps
  // its input.
  std::set_terminate(on_terminate);
  // Sanitizer reports end the process through this callback, which saves the input the same way.
  __sanitizer_set_death_callback(save_input);
  ::signal(SIGALRM, on_alarm);
  ::signal(SIGABRT, on_abort);

  std::vector<std::string> arguments(argv + 1, argv + argc);
  // "--replay" is only recognized as the first argument.
  if (!arguments.empty() && arguments.front() == "--replay") {
    arguments.erase(arguments.begin());
    return replay(arguments);
  }
  if (arguments.empty()) {
    // The built-in seeds are a colon-separated list of places; "a:b" gives "a" and "b". The loop
    // runs while start is at most the size, so a trailing colon or an empty list gives an empty
    // place, which then cannot be read.
    std::string_view builtin = BURROWKIT_CONFIG_SEEDS;
    for (std::size_t start = 0; start <= builtin.size();) {
      const std::size_t colon = std::min(builtin.find(':', start), builtin.size());
      arguments.emplace_back(builtin.substr(start, colon - start));
      start = colon + 1;
    }
  }

  const std::uint64_t seconds = env_number("BURROWKIT_FUZZ_SECONDS", 180);
  const std::uint64_t iterations = env_number("BURROWKIT_FUZZ_ITERATIONS", 0);
  const auto clock_seed =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // The clock seed is reduced below 1000000007 so the printed value is short enough to type back
  // in.
  const std::uint64_t seed = env_number("BURROWKIT_FUZZ_SEED", clock_seed % 1000000007ULL);
  // A time-out of 0 arms no alarm, since alarm(0) cancels it.
  const auto timeout = static_cast<unsigned>(env_number("BURROWKIT_FUZZ_TIMEOUT", 30));
  const char* artifacts_env = std::getenv("BURROWKIT_FUZZ_ARTIFACTS");
  // Artifacts go to the current directory unless the variable names another one.
  const std::string artifacts =
      artifacts_env != nullptr && *artifacts_env != '\0' ? artifacts_env : ".";

  Pool pool;
  pool.seeds = load_seeds(arguments);
  // The pool and the mutator both pick from the seeds, so a run without seeds cannot start.
  if (pool.seeds.empty()) {
    std::fprintf(stderr, "config_mutate: no seeds\n");
    return 2;
  }
  const std::size_t seed_count = pool.seeds.size();
  std::printf(
      "config_mutate: seed %llu (BURROWKIT_FUZZ_SEED=%llu repeats this run), %zu seeds, "
      "%llu s, %llu iterations (0: no bound)\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), seed_count,
      static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(iterations));
  // The seed line is flushed at once, so it is visible even when the process dies on the first
  // input.
  std::fflush(stdout);

  // The mutator takes its lines and blocks from the seeds only; inputs added later reach it
  // through the pool.
  Mutator mutator(seed, pool.seeds);
  // Every shape seen in the run; novelty is judged against this set.
  std::set<std::string> seen_shapes;
  std::uint64_t done = 0;
  std::uint64_t loaded = 0;
  std::uint64_t resolved = 0;
  std::uint64_t refused = 0;
  const auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  std::string input;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // The run ends at the iteration bound, when one is set, or at the time bound, whichever comes
    // first.
    if ((iterations != 0 && done >= iterations) || elapsed >= static_cast<double>(seconds)) break;
    // A progress line at most every ten seconds, checked between inputs.
    if (now - last_report >= std::chrono::seconds(10)) {
      last_report = now;
      std::printf(
          "config_mutate: #%llu %.0f s %.0f/s pool %zu+%zu shapes %zu loaded %llu "
          "resolved %llu refused %llu\n",
          static_cast<unsigned long long>(done), elapsed,
          static_cast<double>(done) / std::max(elapsed, 1e-9), pool.loaded.size(),
          pool.refused.size(), seen_shapes.size(), static_cast<unsigned long long>(loaded),
          static_cast<unsigned long long>(resolved), static_cast<unsigned long long>(refused));
      std::fflush(stdout);
    }

    // The seeds themselves go first, unchanged.
    input = done < seed_count ? pool.seeds[done]
                              : mutator.mutate(pool.pick(mutator), pool.any(mutator));
    // The artifact name is set before the input runs, e.g. seed 42 and input 7 give
    // "./config-failure-42-7.toml".
    std::snprintf(g_artifact, sizeof g_artifact, "%s/config-failure-%llu-%llu.toml",
                  artifacts.c_str(), static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(done));
    // input lives for the whole loop, so the handlers always reach the text being checked.
    g_input = &input;
    ::alarm(timeout);
    // The alarm covers exactly this call; an input running past the time-out ends the run through
    // on_alarm.
    const Outcome outcome = exercise(input);
    ::alarm(0);
    ++done;
    loaded += outcome.loaded ? 1 : 0;
    resolved += outcome.resolved;
    refused += outcome.refused;

    // Shapes are inserted for every input, seeds included, so the seeds' own outcomes are not
    // novel later.
    bool novel = false;
    for (const std::string& s : outcome.shapes) novel |= seen_shapes.insert(s).second;
    // Seeds are already in the pool and are not added again; a later input joins when it gave a
    // new shape, and one in sixteen loaded inputs joins even without one.
    if (done > seed_count && (novel || (outcome.loaded && mutator.one_in(16)))) {
      pool.add(mutator, input, outcome.loaded);
    }
  }
  // Measured again after the loop, so the summary includes the last input's time.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Shapes are printed through show, so bytes that are not plain text appear escaped.
  if (std::getenv("BURROWKIT_FUZZ_SHAPES") != nullptr) {
    for (const std::string& s : seen_shapes) std::printf("  %s\n", show(s).c_str());
  }
  std::printf(
      "config_mutate: done, seed %llu: %llu inputs in %.0f s (%llu loaded, %llu profiles "
      "resolved, %llu refused), %zu outcome shapes, pool %zu+%zu\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(done), elapsed,
      static_cast<unsigned long long>(loaded), static_cast<unsigned long long>(resolved),
      static_cast<unsigned long long>(refused), seen_shapes.size(), pool.loaded.size(),
      pool.refused.size());
  // Reaching the end means no input failed, since every failure ends the process before this
  // point.
  return 0;
}
