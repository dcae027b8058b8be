/*
 * Builds the help, usage and version texts from the command specs, as plain strings that the
 * caller prints. A page is a list of blocks (about, usage, commands, arguments, options), each
 * ending in a line break, joined at the end with one empty line between. The chain must hold at
 * least the root: its last element is the command described, and the ones before it supply the
 * path.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kavo::cli {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHelpCommandText =
    "Print this message or the help of the given subcommand(s)";

// One block: its title line, then each entry with its text two blanks after the
// longest entry.
std::string block(std::string_view title, const Entries& entries) {
  // The width is found first, as each text's column depends on the longest entry. With "-h,
  // --help" (10) and "    --raw" (9), the padding is 2 and 3 blanks, so both texts start after 14
  // characters. Sizes are bytes, which match columns for ASCII entries.
  std::size_t width = 0;
  for (const auto& [entry, text] : entries) width = std::max(width, entry.size());
  std::string out(title);
  out += '\n';
  for (const auto& [entry, text] : entries) {
    out += "  ";
    out += entry;
    if (!text.empty()) {
      out.append(width - entry.size() + 2, ' ');
      out += text;
    }
    out += '\n';
  }
  return out;
}

std::string option_entry(char short_name, std::string_view long_name, std::string_view value) {
  std::string entry;
  if (short_name != 0) {
    entry += '-';
    entry += short_name;
    entry += ", ";
  } else {
    // Four blanks take the place of "-h, ", so long names line up whether or not there is a short
    // one.
    entry += "    ";
  }
  entry += "--";
  entry += long_name;
  if (!value.empty()) {
    entry += " <";
    entry += value;
    entry += '>';
  }
  return entry;
}

std::string with_default(const ArgSpec& arg) {
  std::string text(arg.help);
  if (!arg.default_value.empty()) {
    text += " [default: ";
    text += arg.default_value;
    text += ']';
  }
  return text;
}

std::string command_path(std::string_view prog, CommandChain chain) {
  std::string out(prog);
  // Starts at 1 because chain[0] is the root, which `prog` already stands for.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out += ' ';
    out += chain[i]->name;
  }
  return out;
}

}  // namespace

std::string arg_display(const ArgSpec& arg) {
  if (!arg.positional()) {
    std::string out = "--";
    out += arg.long_name;
    if (!arg.value_name.empty()) {
      out += " <";
      out += arg.value_name;
      out += '>';
    }
    return out;
  }
  std::string out;
  out += arg.required ? '<' : '[';
  out += arg.value_name;
  out += arg.required ? '>' : ']';
  if (arg.list) out += "...";
  return out;
}

std::string usage_line(std::string_view prog, CommandChain chain) {
  const CommandSpec& command = *chain.back();
  std::string out = "Usage: " + command_path(prog, chain) + " [OPTIONS]";
  // A command with subcommands stops here: its own arguments are left out of the usage line.
  if (command.has_subcommands()) return out + " <COMMAND>";
  for (const ArgSpec& arg : command.args) {
    // Optional options are covered by [OPTIONS]; a required one is spelled out, ahead of the
    // positionals.
    if (!arg.positional() && arg.required) out += ' ' + arg_display(arg);
  }
  for (const ArgSpec& arg : command.args) {
    if (arg.positional()) out += ' ' + arg_display(arg);
  }
  return out;
}

std::string help_text(std::string_view prog, CommandChain chain, bool long_form) {
  const CommandSpec& command = *chain.back();
  const bool is_root = chain.size() == 1;
  std::vector<std::string> blocks;
  // The long about falls back to the about when the command has none.
  blocks.emplace_back(long_form && !command.long_about.empty() ? command.long_about
                                                               : command.about);
  blocks.back() += '\n';
  blocks.push_back(usage_line(prog, chain) + '\n');

  if (command.has_subcommands()) {
    Entries commands;
    for (const CommandSpec& sub : command.subcommands) {
      commands.emplace_back(std::string(sub.name), std::string(sub.about));
    }
    commands.emplace_back("help", std::string(kHelpCommandText));
    blocks.push_back(block("Commands:", commands));
  }

  Entries positionals;
  Entries options;
  for (const ArgSpec& arg : command.args) {
    if (arg.positional()) {
      positionals.emplace_back(arg_display(arg), with_default(arg));
    } else {
      options.emplace_back(option_entry(arg.short_name, arg.long_name, arg.value_name),
                           with_default(arg));
    }
  }
  if (!positionals.empty()) blocks.push_back(block("Arguments:", positionals));
  // These entries are not in the command's own args but belong on every page, so the options block
  // is never empty. Version is added for the root alone.
  const ArgSpec& no_venv = no_venv_arg();
  options.emplace_back(option_entry(0, no_venv.long_name, {}), std::string(no_venv.help));
  options.emplace_back(option_entry('h', "help", {}), "Print help");
  if (is_root) options.emplace_back(option_entry('V', "version", {}), "Print version");
  blocks.push_back(block("Options:", options));

  std::string out;
  for (const std::string& text : blocks) {
    // The separator goes before each block but the first, so the page does not end in an empty
    // line.
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

std::string version_text(std::string_view prog) {
  std::string out(prog);
  out += ' ';
  out += kVersion;
  out += '\n';
  return out;
}

}  // namespace kavo::cli
