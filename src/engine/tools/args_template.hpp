// The `${args.<key>}` templates of declarative tools: the argument map taken from a
// call's JSON text, and one left-to-right filling pass over a template.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/tool.hpp"

namespace kavo::engine::tools {

using ArgTextMap = std::map<std::string, std::string, std::less<>>;

// The members of a JSON object text: a string member gives its content, any other
// value its compact JSON text (object keys sorted). Not JSON, or not an object:
// the empty map. Never fails.
[[nodiscard]] ArgTextMap args_to_text_map(std::string_view arguments);

// How a value goes into the template.
enum class ArgQuoting {
  Verbatim,   // the text as it is (URLs, headers, bodies)
  ShellWord,  // one POSIX single-quoted word, so a value is never read as shell syntax
};

// Fills each `${args.<key>}` whose key is in the map, left to right, in one pass:
// an inserted value is never searched again, and a placeholder whose key is absent
// stays as written. Never fails.
[[nodiscard]] std::string render_args_template(std::string_view template_text,
                                               const ArgTextMap& args,
                                               ArgQuoting quoting = ArgQuoting::Verbatim);

// The command a `kind: shell` tool runs for a call: its template filled with the
// call's arguments, each as one shell word. The orchestrator judges this text and
// the executor runs exactly this text.
[[nodiscard]] std::string declarative_shell_command(const config::ShellImplementation& shell,
                                                    std::string_view arguments);

}  // namespace kavo::engine::tools
