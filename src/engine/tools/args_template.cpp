#include "engine/tools/args_template.hpp"

#include "llm/tool_arguments.hpp"
#include "util/json/value_text.hpp"
#include "util/text/shell_quote.hpp"

namespace kavo::engine::tools {

ArgTextMap args_to_text_map(std::string_view arguments) {
  ArgTextMap map;
  auto value = llm::parse_tool_arguments(arguments);
  if (!value || !value->is_object()) return map;
  for (const auto& [name, member] : value->items()) {
    if (member.is_string()) {
      map.insert_or_assign(name, member.get<std::string>());
    } else {
      map.insert_or_assign(name, util::json_value_text(member));
    }
  }
  return map;
}

std::string render_args_template(std::string_view template_text, const ArgTextMap& args,
                                 ArgQuoting quoting) {
  static constexpr std::string_view kOpen = "${args.";
  std::string out;
  out.reserve(template_text.size());
  std::size_t pos = 0;
  // The first "}" at or after the last key start; reused while it lies ahead, so
  // a run of unfinished placeholders does not rescan the rest of the text each time.
  std::size_t close = 0;
  bool close_known = false;
  while (pos < template_text.size()) {
    const auto open = template_text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const auto key_start = open + kOpen.size();
    if (!close_known || close < key_start) {
      close = template_text.find('}', key_start);
      close_known = true;
    }
    if (close == std::string_view::npos) break;
    out.append(template_text.substr(pos, open - pos));
    const auto key = template_text.substr(key_start, close - key_start);
    const auto found = args.find(key);
    if (found == args.end()) {
      // Left as written: only its "$" is taken, so a placeholder that starts
      // inside it (`${args.a${args.b}`) is still found.
      out.push_back('$');
      pos = open + 1;
      continue;
    }
    if (quoting == ArgQuoting::ShellWord) {
      util::append_shell_single_quoted(out, found->second);
    } else {
      out.append(found->second);
    }
    pos = close + 1;
  }
  out.append(template_text.substr(pos));
  return out;
}

std::string declarative_shell_command(const config::ShellImplementation& shell,
                                      std::string_view arguments) {
  return render_args_template(shell.command_template, args_to_text_map(arguments),
                              ArgQuoting::ShellWord);
}

}  // namespace kavo::engine::tools
