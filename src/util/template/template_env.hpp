// The template language of the outputs: named templates compiled once by add()
// and rendered any number of times with a context map. What the language
// supports is listed in docs/templates.md. Every render ends: there are no
// macros, includes, calls or unbounded loops, and a render that would write
// more than its budget allows, or loop more often, fails instead.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/template/template_budget.hpp"
#include "util/template/template_error.hpp"
#include "util/template/template_value.hpp"

namespace kavo::util {

namespace template_impl {
struct CompiledTemplate;
}

class TemplateEnv {
 public:
  TemplateEnv();
  ~TemplateEnv();
  TemplateEnv(TemplateEnv&&) noexcept;
  TemplateEnv& operator=(TemplateEnv&&) noexcept;

  // Compiles `source` (its one final "\n", if any, dropped) under `name`,
  // replacing a template of that name. A compile error leaves the environment
  // as it was.
  [[nodiscard]] std::expected<void, TemplateError> add(std::string_view name,
                                                       std::string_view source);

  bool contains(std::string_view name) const;

  // Renders the named template; `context` is a map whose keys are the
  // template's variables.
  [[nodiscard]] std::expected<std::string, TemplateError> render(
      std::string_view name, const TemplateValue& context, const TemplateBudget& budget = {}) const;
  // The same, appending to `out` (which holds a partial text after a failure).
  [[nodiscard]] std::expected<void, TemplateError> render_into(
      std::string_view name, const TemplateValue& context, std::string& out,
      const TemplateBudget& budget = {}) const;

 private:
  std::map<std::string, std::shared_ptr<const template_impl::CompiledTemplate>, std::less<>>
      templates_;
};

}  // namespace kavo::util
