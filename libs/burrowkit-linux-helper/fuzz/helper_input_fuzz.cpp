// Hostile input for what the helper reads before it trusts anything: its command line, its
// environment variables, and the socket addresses it reads out of a traced command. Each
// input is read in all those roles; besides "no crash, no sanitizer report" it checks what
// must hold for every input (a failed check aborts, so the driver keeps the input):
//  - the integer readers agree with a plain reference reader on value and on reason;
//  - every error renders as valid UTF-8, whatever bytes the variables held;
//  - a command line is accepted exactly when it starts with "--apply-hardening" and names
//    a program, which is then the second argument;
//  - a normalized socket path starts with "/", holds no "//" and no "/./", and normalizing
//    it again changes nothing; with ".." resolved it holds no ".." component either;
//  - an address reaches the policy only as an absolute, normalized path without NUL.
// Built by the fuzz build's g++ mutation driver (fuzz/driver/), seeds in corpus/helper_input/.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/utf8.hpp"
#include "burrowkit/helper/settings.hpp"
#include "burrowkit/helper/trace.hpp"

namespace {

using namespace burrowkit::helper;
namespace channel = burrowkit::channel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// The reference: sign, digits, then range, by plain 128-bit arithmetic.
std::optional<IntParseError::Kind> reference_parse(std::string_view text, bool allow_minus,
                                                   __int128 min, __int128 max, __int128* value) {
  using K = IntParseError::Kind;
  if (text.empty()) return K::Empty;
  bool negative = false;
  if (text[0] == '+' || (allow_minus && text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return K::InvalidDigit;
  __int128 v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return K::InvalidDigit;
    if (!overflow) {
      v = v * 10 + (c - '0');
      if (v > (__int128(1) << 70)) overflow = true;
    }
  }
  if (negative) v = -v;
  if (overflow || v > max) return negative ? K::NegOverflow : K::PosOverflow;
  if (v < min) return K::NegOverflow;
  *value = v;
  return std::nullopt;
}

void check_integers(std::string_view text) {
  __int128 expected = 0;
  auto want = reference_parse(text, true, INT32_MIN, INT32_MAX, &expected);
  auto got = parse_i32(text);
  check(got.has_value() == !want.has_value(), "parse_i32 accepts what the reference accepts");
  if (got)
    check(*got == expected, "parse_i32 value");
  else
    check(got.error().kind() == *want, "parse_i32 reason");

  want = reference_parse(text, false, 0, SIZE_MAX, &expected);
  auto unsigned_got = parse_usize(text);
  check(unsigned_got.has_value() == !want.has_value(),
        "parse_usize accepts what the reference accepts");
  if (unsigned_got)
    check(*unsigned_got == static_cast<std::size_t>(expected), "parse_usize value");
  else
    check(unsigned_got.error().kind() == *want, "parse_usize reason");
}

std::vector<std::string> split(std::string_view input, char separator) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = input.find(separator, pos);
    parts.emplace_back(input.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) return parts;
    pos = end + 1;
  }
}

void check_arguments(std::string_view input) {
  const auto arguments = split(input, '\0');
  auto parsed = parse_arguments(arguments);
  const bool valid = arguments.size() >= 2 && arguments[0] == "--apply-hardening";
  check(parsed.has_value() == valid, "command line accepted exactly when well formed");
  if (parsed) {
    check(parsed->program == arguments[1], "program is the second argument");
    check(parsed->arguments.size() == arguments.size() - 2, "arguments passed through");
  }
}

void check_environment(std::string_view input) {
  // Lines of NAME=VALUE, the variable names taken from a short list so that mutations hit.
  static const std::string_view kNames[] = {channel::kAuthFdVariable, channel::kNetworkModeVariable,
                                            channel::kGatewaySocketVariable,
                                            channel::kGatewayConnectionLimitVariable};
  std::map<std::string, std::string> variables;
  std::size_t index = 0;
  for (const auto& line : split(input, '\n')) {
    variables[std::string(kNames[index++ % 4])] = line;
  }
  const EnvironmentLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  if (auto fd = authentication_descriptor(lookup); fd) {
    check(*fd >= 3, "descriptor above the standard streams");
  } else {
    check(burrowkit::base::is_valid_utf8(fd.error().message()), "descriptor error is UTF-8");
  }
  if (auto mode = network_hardening_mode(lookup); !mode) {
    check(burrowkit::base::is_valid_utf8(mode.error().message()), "mode error is UTF-8");
  }
  if (auto settings = gateway_settings(lookup); settings) {
    check(!settings->socket_path.empty() && settings->socket_path[0] == '/', "absolute gateway");
    check(settings->connection_limit > 0, "positive limit");
  } else {
    check(burrowkit::base::is_valid_utf8(settings.error().message()), "gateway error is UTF-8");
  }
}

void check_path(std::string_view path) {
  const std::string normalized = normalize_socket_path(path);
  check(!normalized.empty() && normalized[0] == '/', "normalized path is absolute");
  check(normalized.find("//") == std::string::npos, "no repeated separator");
  check(normalized.find("/./") == std::string::npos, "no dot component");
  check(normalize_socket_path(normalized) == normalized, "normalizing is idempotent");
  const std::string resolved = resolve_parent_components(path);
  check(!resolved.empty() && resolved[0] == '/', "resolved path is absolute");
  check(resolved.find("/../") == std::string::npos && !resolved.ends_with("/.."),
        "no parent component left");
  check(resolve_parent_components(resolved) == resolved, "resolving is idempotent");
}

void check_address(std::string_view input) {
  std::vector<std::uint8_t> bytes(input.begin(), input.end());
  if (bytes.size() > kUnixAddressSize) bytes.resize(kUnixAddressSize);
  std::int64_t length = input.empty() ? 0 : static_cast<std::int8_t>(input[0]) * 3;
  const SocketPathDecision decision = [](std::string_view path) {
    check(!path.empty() && path[0] == '/', "decided path is absolute");
    check(path.find('\0') == std::string_view::npos, "decided path holds no NUL");
    check(normalize_socket_path(path) == path, "decided path is normalized");
    return path.size() % 2 == 0;
  };
  (void)unix_address_allowed(bytes, length, decision);
  if (bytes.size() >= 2) {
    const sa_family_t family = AF_UNIX;
    std::memcpy(bytes.data(), &family, 2);
    (void)unix_address_allowed(bytes, static_cast<std::int64_t>(bytes.size()), decision);
  }
}

void check_all(const std::string& input) {
  check_integers(input);
  check_arguments(input);
  check_environment(input);
  check_path(input);
  check_address(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_all(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
