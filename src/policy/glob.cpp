#include "policy/glob.hpp"

#include <re2/re2.h>

namespace kavo::policy {
namespace {

// Characters that have a meaning in a regular expression; a backslash goes before each.
constexpr std::string_view kEscapedCaseSensitive = "\\.+*?()|[]{}^$#&-~";
constexpr std::string_view kEscapedCaseInsensitive = "$()+.[]\\^{}|";

}  // namespace

Matcher::Matcher(std::string source, std::shared_ptr<const re2::RE2> regex)
    : source_(std::move(source)), regex_(std::move(regex)) {}

bool Matcher::matches(std::string_view text) const {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *regex_);
}

std::optional<Matcher> compile_regex(std::string source) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_shared<const re2::RE2>(source, options);
  if (!regex->ok()) return std::nullopt;
  return Matcher(std::move(source), std::move(regex));
}

namespace {

// `prefix`, then each glob character: "*" as ".*", "?" as ".", one of `escaped`
// with a backslash before it, anything else as it is; then "$".
std::optional<Matcher> compile_converted(std::string_view glob, std::string_view prefix,
                                         std::string_view escaped) {
  std::string source(prefix);
  source.reserve(prefix.size() + glob.size() * 2 + 1);
  for (const char c : glob) {
    if (c == '*') {
      source += ".*";
    } else if (c == '?') {
      source += ".";
    } else {
      if (escaped.find(c) != std::string_view::npos) source.push_back('\\');
      source.push_back(c);
    }
  }
  source.push_back('$');
  return compile_regex(std::move(source));
}

}  // namespace

// Escaping everything and then giving the escaped star and question mark their
// glob meaning back comes to the same as converting character by character.
std::optional<Matcher> compile_glob(std::string_view glob) {
  return compile_converted(glob, "^", kEscapedCaseSensitive);
}

std::optional<Matcher> compile_glob_ci(std::string_view glob) {
  return compile_converted(glob, "(?i)^", kEscapedCaseInsensitive);
}

std::vector<Matcher> compile_policy_globs(std::span<const std::string> globs) {
  std::vector<Matcher> out;
  out.reserve(globs.size());
  for (const auto& glob : globs) {
    if (auto m = compile_glob_ci(glob)) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<Matcher> compile_glob_list(std::span<const std::string_view> builtin,
                                       std::span<const std::string> configured) {
  std::vector<Matcher> out;
  out.reserve(builtin.size() + configured.size());
  for (const auto glob : builtin) {
    if (auto m = compile_glob(glob)) out.push_back(std::move(*m));
  }
  for (const auto& glob : configured) {
    if (auto m = compile_glob(glob)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace kavo::policy
