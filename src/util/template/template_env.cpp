/*
 * Keeps compiled templates by name and joins the parser to the renderer. Source text is compiled
 * once, when it is added; a render looks up the stored tree and passes it on with the context, the
 * output string and the budget. Both steps report failure through the returned value, so a caller
 * has to test it.
 */
#include "util/template/template_env.hpp"

#include "util/template/template_parser.hpp"
#include "util/template/template_render.hpp"

namespace kavo::util {

TemplateEnv::TemplateEnv() = default;
TemplateEnv::~TemplateEnv() = default;
TemplateEnv::TemplateEnv(TemplateEnv&&) noexcept = default;
TemplateEnv& TemplateEnv::operator=(TemplateEnv&&) noexcept = default;

std::expected<void, TemplateError> TemplateEnv::add(std::string_view name,
                                                    std::string_view source) {
  // A template written as a block scalar ends in a newline the author did not
  // mean to print.
  if (source.ends_with('\n')) source.remove_suffix(1);
  auto compiled = template_impl::compile_template(source);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // A plain insert would keep the old template under a name already taken; this call replaces it.
  // It runs after the compile has succeeded, and the tree is const from here on.
  templates_.insert_or_assign(
      std::string(name),
      std::make_shared<const template_impl::CompiledTemplate>(std::move(*compiled)));
  return {};
}

bool TemplateEnv::contains(std::string_view name) const {
  return templates_.contains(name);
}

std::expected<void, TemplateError> TemplateEnv::render_into(std::string_view name,
                                                            const TemplateValue& context,
                                                            std::string& out,
                                                            const TemplateBudget& budget) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return std::unexpected(TemplateError("template not found"));
  return template_impl::render_template(*it->second, context, out, budget);
}

std::expected<std::string, TemplateError> TemplateEnv::render(std::string_view name,
                                                              const TemplateValue& context,
                                                              const TemplateBudget& budget) const {
  std::string out;
  // The text is built in a local string, so what a failed render wrote is dropped and the caller
  // gets the error alone.
  if (auto rendered = render_into(name, context, out, budget); !rendered)
    return std::unexpected(std::move(rendered.error()));
  return out;
}

}  // namespace kavo::util
