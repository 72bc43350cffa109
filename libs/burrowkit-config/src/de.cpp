// From configuration text to the raw document model.
#include "burrowkit/config/de.hpp"

#include <memory>
#include <string>

#include "burrowkit/toml/parser.hpp"
#include "reader.hpp"

namespace burrowkit::config::de {

// The text is first parsed as TOML and then read into the raw model. On either failure, a shared
// copy of the text is attached so the error's message can show the line and caret. When
// `show_source_line` is false, that excerpt is withheld, but the line and column are still
// reported.
std::expected<RawConfig, DocumentError> from_str(std::string_view text, bool show_source_line) {
  auto root = toml::parse(text);
  if (!root) {
    DocumentError error(root.error().message(), detail::to_span(root.error().span()));
    error.attach_source(std::make_shared<const std::string>(text));
    if (!show_source_line) error.withhold_source_line();
    return std::unexpected(std::move(error));
  }
  auto config = detail::read_config(*root);
  if (!config) {
    config.error().attach_source(std::make_shared<const std::string>(text));
    if (!show_source_line) config.error().withhold_source_line();
  }
  return config;
}

}  // namespace burrowkit::config::de
