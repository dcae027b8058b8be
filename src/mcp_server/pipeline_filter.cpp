/*
 * Turns globs into anchored RE2 expressions and decides with them whether a pipeline name passes.
 * glob_to_regex has translate write the expression and then compiles it; compile_globs does this
 * for a list and gives up at the first failure, yielding no partial list. PipelineFilter::matches
 * afterwards only runs expressions that compiled.
 */
#include "mcp_server/pipeline_filter.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "util/text/utf8.hpp"

namespace kavo::mcp_server {
namespace {

// Characters with a meaning of their own in a regular expression. `*` and `?` are missing because
// translate handles them before it looks here.
constexpr std::string_view kEscaped = "$()+.[\\]^{|}";

// For example, `a.b*` becomes `^a\.b.*$` and `v?` becomes `^v.$`.
std::string translate(std::string_view glob) {
  std::string out = "^";
  for (std::size_t i = 0; i < glob.size();) {
    // Whole characters: `?` stands for one character, however many bytes it
    // takes; a byte that starts no character is copied and fails to compile.
    const std::size_t length = std::max<std::size_t>(1, util::utf8_sequence_length(glob, i));
    const std::string_view character = glob.substr(i, length);
    i += length;
    if (character == "*") {
      out += ".*";
    } else if (character == "?") {
      out += '.';
    } else {
      if (character.size() == 1 && kEscaped.find(character[0]) != std::string_view::npos)
        out += '\\';
      out += character;
    }
  }
  out += '$';
  return out;
}

}  // namespace

CompiledGlob::CompiledGlob(std::string expression, std::shared_ptr<const re2::RE2> regex)
    : expression_(std::move(expression)), regex_(std::move(regex)) {}

bool CompiledGlob::matches(std::string_view name) const {
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *regex_);
}

std::expected<CompiledGlob, std::string> glob_to_regex(std::string_view glob) {
  std::string expression = translate(glob);
  re2::RE2::Options options;
  options.set_log_errors(false);
  // `.` does not match a newline, so neither `*` nor `?` covers one in a name.
  options.set_dot_nl(false);
  auto regex = std::make_shared<const re2::RE2>(expression, options);
  if (!regex->ok())
    return std::unexpected("invalid pattern `" + std::string(glob) + "`: " + regex->error());
  return CompiledGlob(std::move(expression), std::move(regex));
}

std::expected<std::vector<CompiledGlob>, std::string> compile_globs(
    std::span<const std::string> globs) {
  std::vector<CompiledGlob> compiled;
  compiled.reserve(globs.size());
  for (const auto& glob : globs) {
    auto one = glob_to_regex(glob);
    if (!one) return std::unexpected(std::move(one.error()));
    compiled.push_back(std::move(*one));
  }
  return compiled;
}

bool PipelineFilter::matches(std::string_view pipeline_name) const {
  const auto match = [pipeline_name](const CompiledGlob& glob) {
    return glob.matches(pipeline_name);
  };
  // An empty include list rules nothing out, and exclude has the last word: include `a*` with
  // exclude `ab` passes `ac` but refuses `ab`.
  if (!include.empty() && std::none_of(include.begin(), include.end(), match)) return false;
  return std::none_of(exclude.begin(), exclude.end(), match);
}

}  // namespace kavo::mcp_server
