// Domain patterns and their matchers, and host-name canonicalization.
#include "burrowkit/policy/domain.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/policy/host.hpp"

namespace burrowkit::policy {

namespace {

constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Unicode letters and digits: the Alphabetic property or a numeric general category.
bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The character at `pos`, moving `pos` past it; an invalid sequence counts as U+FFFD.
char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  const auto step = base::decode_utf8_at(text, pos);
  pos += step.length;
  return step.code_point.value_or(U'\uFFFD');
}

// Calls `visit(code point)` for each character until it returns false.
template <class Visit>
bool for_each_char(std::string_view text, Visit&& visit) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!visit(next_char(text, pos))) return false;
  }
  return true;
}

PolicyError invalid_pattern(std::string_view text) {
  return PolicyError::invalid_domain_pattern(base::to_utf8_lossy(text));
}

PolicyError glob_failure(std::string_view pattern, GlobError cause) {
  return invalid_pattern(pattern).with_source(std::make_shared<GlobError>(std::move(cause)));
}

}  // namespace

std::expected<DomainGlob, GlobError> DomainGlob::compile(std::string_view pattern) {
  if (!base::is_valid_utf8(pattern)) {
    return std::unexpected(GlobError(GlobError::Kind::InvalidUtf8, base::to_utf8_lossy(pattern)));
  }
  auto glob =
      Glob::compile(pattern, GlobOptions{.case_insensitive = true, .backslash_escapes = true});
  if (!glob) return std::unexpected(std::move(glob.error()));
  return DomainGlob(std::move(*glob));
}

DomainMatcher DomainMatcher::any() { return DomainMatcher(Kind::Any, {}, false); }

DomainMatcher DomainMatcher::glob(DomainGlob glob) {
  const bool names_address = network::parse_ip_literal(glob.source()).has_value();
  std::vector<DomainGlob> globs;
  globs.push_back(std::move(glob));
  DomainMatcher matcher(Kind::Glob, std::move(globs), false);
  matcher.names_address_ = names_address;
  return matcher;
}

DomainMatcher DomainMatcher::labels(std::vector<DomainGlob> labels, bool include_apex) {
  return DomainMatcher(Kind::Labels, std::move(labels), include_apex);
}

bool DomainMatcher::matches(std::string_view host) const {
  if (kind_ == Kind::Any) return true;
  // A zone is free text chosen by whoever names the host ('1.2.3.4%x.example.com'):
  // were a name glob to see it, any address could pass as a name.
  if (!names_address_) {
    const std::size_t percent = host.find('%');
    if (percent != std::string_view::npos && network::parse_ip_literal(host)) {
      host = host.substr(0, percent);
    }
  }
  if (kind_ == Kind::Glob) return globs_.front().matches(host);
  // Right-aligned: the host's last label against the last matcher, and so on
  // leftwards. Only as much of the host is scanned as the comparison needs.
  std::size_t end = host.size();
  for (std::size_t m = globs_.size(); m-- > 0;) {
    const std::size_t dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
    if (dot == std::string_view::npos) {
      // The host's first label: the host has exactly as many labels as the matcher.
      return m == 0 && include_apex_ && globs_[0].matches(host.substr(0, end));
    }
    if (!globs_[m].matches(host.substr(dot + 1, end - dot - 1))) return false;
    end = dot;
  }
  return true;  // at least one label is left over on the left
}

namespace network {

std::expected<std::string, PolicyError> normalize_domain_pattern(std::string_view input) {
  if (!base::is_valid_utf8(input)) return std::unexpected(invalid_pattern(input));
  const std::string_view text = base::trim_white_space(input);
  auto refuse = [&] {
    return std::unexpected(PolicyError::invalid_domain_pattern(std::string(text)));
  };
  // No URL ("://" holds a '/'), no path or fragment, no white space or control
  // character anywhere: one pass over the characters.
  if (text.empty()) return refuse();
  const bool clean = for_each_char(text, [](char32_t c) {
    return c != '/' && c != '#' && !base::is_white_space(c) && !is_control(c);
  });
  if (!clean) return refuse();

  std::string_view prefix;
  if (text.size() > 2 && text.starts_with("**.")) {
    prefix = "**.";
  } else if (text.starts_with("*.")) {
    prefix = "*.";
  }
  auto host = normalize_host(text.substr(prefix.size()));
  if (!host) return refuse();
  std::string candidate = std::move(*host);
  candidate.insert(0, prefix);
  if (!valid_domain_pattern(candidate)) return refuse();
  return candidate;
}

bool valid_domain_pattern(std::string_view candidate) {
  if (candidate.empty() || !base::is_valid_utf8(candidate)) return false;
  if (candidate == "*") return true;
  const auto address_char = [](char c) { return c == ':' || c == '%'; };
  if (std::any_of(candidate.begin(), candidate.end(), address_char)) {
    if (std::any_of(candidate.begin(), candidate.end(),
                    [](char c) { return c == '*' || c == '?'; })) {
      return false;
    }
    if (candidate.find(':') == std::string_view::npos) return true;
    return normalize_ip_literal(candidate).has_value();
  }
  std::string_view rest = candidate;
  if (rest.size() >= 3 && rest.starts_with("**.")) {
    rest.remove_prefix(3);
  } else if (rest.starts_with("*.")) {
    rest.remove_prefix(2);
  }
  // Every label non-empty and free of white space, control characters, '%', ':' and '@'.
  bool label_empty = true;
  for (std::size_t pos = 0; pos < rest.size();) {
    if (rest[pos] == '.') {
      if (label_empty) return false;
      label_empty = true;
      ++pos;
      continue;
    }
    label_empty = false;
    const char32_t c = next_char(rest, pos);
    if (base::is_white_space(c) || is_control(c) || c == '%' || c == ':' || c == '@') return false;
  }
  return !label_empty;
}

std::expected<std::vector<DomainGlob>, PolicyError> compile_domain_labels(
    std::string_view suffix, std::string_view pattern) {
  std::vector<DomainGlob> labels;
  labels.reserve(static_cast<std::size_t>(std::count(suffix.begin(), suffix.end(), '.')) + 1);
  std::size_t begin = 0;
  for (;;) {
    const std::size_t dot = suffix.find('.', begin);
    const std::string_view piece =
        suffix.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    auto glob = DomainGlob::compile(piece);
    if (!glob) return std::unexpected(glob_failure(pattern, std::move(glob.error())));
    labels.push_back(std::move(*glob));
    if (dot == std::string_view::npos) return labels;
    begin = dot + 1;
  }
}

std::expected<DomainMatcher, PolicyError> compile_domain_matcher(std::string_view pattern) {
  if (pattern == "*") return DomainMatcher::any();
  const bool apex = pattern.size() > 2 && pattern.starts_with("**.");
  if (apex || pattern.starts_with("*.")) {
    auto labels = compile_domain_labels(pattern.substr(apex ? 3 : 2), pattern);
    if (!labels) return std::unexpected(std::move(labels.error()));
    return DomainMatcher::labels(std::move(*labels), apex);
  }
  auto glob = DomainGlob::compile(pattern);
  if (!glob) return std::unexpected(glob_failure(pattern, std::move(glob.error())));
  return DomainMatcher::glob(std::move(*glob));
}

std::expected<std::string, PolicyError> normalize_domain(std::string_view host) {
  auto canonical = normalize_domain_pattern(host);
  if (!canonical) return canonical;
  if (parse_ip_literal(*canonical)) return canonical;

  const std::string& name = *canonical;
  bool ok = name.size() <= kMaxHostNameBytes;
  std::size_t begin = 0;
  while (ok) {
    const std::size_t dot = name.find('.', begin);
    const std::string_view label = std::string_view(name).substr(
        begin, dot == std::string::npos ? std::string::npos : dot - begin);
    ok =
        !label.empty() && label.size() <= kMaxLabelBytes && label.front() != '-' &&
        label.back() != '-' &&
        for_each_char(label, [](char32_t c) { return c == '_' || c == '-' || is_alphanumeric(c); });
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  if (!ok) return std::unexpected(invalid_pattern(host));
  return canonical;
}

}  // namespace network
}  // namespace burrowkit::policy
