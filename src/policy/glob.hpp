// Globs of the shell-command policy and of the file rules, compiled once into
// regular expressions (RE2: linear time, safe on any input). In a glob `*` is
// any run of characters and `?` exactly one, neither crossing a line feed;
// every other character stands for itself.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kavo::policy {

// One compiled glob. Keeps the regular expression generated from the glob (for
// example «^.*\.env$» for "*.env"), which the file rules report as the pattern
// that matched; the glob text itself is not kept. Copies share the compiled
// expression, which is safe to run from any number of threads at once.
class Matcher {
 public:
  // True when the whole text matches.
  [[nodiscard]] bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  friend std::optional<Matcher> compile_regex(std::string source);
  Matcher(std::string source, std::shared_ptr<const re2::RE2> regex);

  std::string source_;
  std::shared_ptr<const re2::RE2> regex_;
};

// Compiles a generated expression; nothing when the engine refuses it (in
// practice only one too large for its memory limit).
[[nodiscard]] std::optional<Matcher> compile_regex(std::string source);

// Case-sensitive; used for file paths.
[[nodiscard]] std::optional<Matcher> compile_glob(std::string_view glob);
// Case-insensitive; used for shell commands.
[[nodiscard]] std::optional<Matcher> compile_glob_ci(std::string_view glob);

// compile_glob_ci of each glob, in order, without those that did not compile.
[[nodiscard]] std::vector<Matcher> compile_policy_globs(std::span<const std::string> globs);

// compile_glob of the built-in list, then of the configured list, in order,
// without those that did not compile.
[[nodiscard]] std::vector<Matcher> compile_glob_list(std::span<const std::string_view> builtin,
                                                     std::span<const std::string> configured);

// Files no tool may write or read unasked, matched on a path and on its last segment.
inline constexpr std::array<std::string_view, 16> SENSITIVE_FILE_GLOBS = {
    "*.env",  ".env",     ".env.*",     "*.key",  "*.pem",   "*.pfx",  "*.p12",       "id_rsa",
    "id_dsa", "id_ecdsa", "id_ed25519", ".netrc", ".pypirc", ".npmrc", "credentials", "*.secret",
};

}  // namespace kavo::policy
