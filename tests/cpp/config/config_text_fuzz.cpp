// libFuzzer target over the two texts of project files that are scanned by hand:
// `when:` conditions and load-time placeholders. Both must stay total (no crash,
// no hang), and the parse-then-fill evaluation with an identity filler must
// agree with the plain evaluation (a bare token never holds blanks to trim).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/template.hpp"
#include "config/when_expr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = kavo::config::evaluate_when(text);
  auto filled = kavo::config::evaluate_when_filled(
      text, [](std::string_view token) { return std::string(token); });
  if (plain.has_value() != filled.has_value()) __builtin_trap();
  if (plain && *plain != *filled) __builtin_trap();
  if (!plain && !(plain.error() == filled.error())) __builtin_trap();

  const kavo::config::TemplateVariables variables = {{"a", "${a}"}, {"", "x"}};
  (void)kavo::config::substitute_templates(text, variables, "fuzz.yml");
  (void)kavo::config::substitute_env_templates(text, "fuzz.yml");
  return 0;
}
