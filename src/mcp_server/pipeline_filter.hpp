// Which pipelines `mcp serve` offers: the `--include` and `--exclude` globs,
// matched against a pipeline's name as a whole. In a glob `*` is any run of
// characters, `?` exactly one character, and every other character stands for
// itself (brackets, dots and backslashes included).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kavo::mcp_server {

// One compiled glob; copies share the expression, which any number of threads
// may run at once.
class CompiledGlob {
 public:
  [[nodiscard]] bool matches(std::string_view name) const;
  const std::string& expression() const { return expression_; }

 private:
  friend std::expected<CompiledGlob, std::string> glob_to_regex(std::string_view glob);
  CompiledGlob(std::string expression, std::shared_ptr<const re2::RE2> regex);

  std::string expression_;
  std::shared_ptr<const re2::RE2> regex_;
};

// The glob as an anchored expression, compiled; "invalid pattern `{}`: {}" (the
// glob, the engine's reason) when it does not compile.
[[nodiscard]] std::expected<CompiledGlob, std::string> glob_to_regex(std::string_view glob);

// Each glob in order; the first failure is the whole result.
[[nodiscard]] std::expected<std::vector<CompiledGlob>, std::string> compile_globs(
    std::span<const std::string> globs);

struct PipelineFilter {
  std::vector<CompiledGlob> include;
  std::vector<CompiledGlob> exclude;

  // Some include glob matches (or there is none) and no exclude glob does.
  [[nodiscard]] bool matches(std::string_view pipeline_name) const;
};

}  // namespace kavo::mcp_server
