/*
 * Turns the argument words into a Cli record in one left-to-right pass, or stops at the first
 * help, version or error outcome. run sends each word to a handler, which returns nothing to go on
 * or a ParseOutcome that ends the parse. Handlers write into level_, which holds the current
 * command and one value slot per argument; entering a subcommand starts the slots afresh. When the
 * words run out, finish checks conflicts and required arguments, fills in defaults and passes the
 * slots to bind_command. A slot still holding monostate means the argument was not given, and the
 * checks depend on that.
 */
#include "cli/parser.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "cli/help.hpp"
#include "cli/record_binding.hpp"

namespace kavo::cli {
namespace {

// The arguments of the command being parsed; the command's own values are
// replaced when a subcommand is entered.
struct Level {
  // Root command first, current one last. The Parser constructor enters the root, so command() has
  // an element to return.
  std::vector<const CommandSpec*> chain;
  // Runs parallel to command().args: values[i] belongs to args[i].
  ArgValues values;
  std::size_t next_positional = 0;
  std::size_t words = 0;  // arguments given at this level

  const CommandSpec& command() const { return *chain.back(); }
};

// Checks each digit before adding it, so value cannot overflow: with max 255, 25 followed by 6 is
// refused because 25 > (255 - 6) / 10 = 24, while 25 followed by 5 passes. One leading plus sign
// is accepted. max must be at least 9, or max - digit could wrap.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool all_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "-1", "-20": what a user means as a negative number, not as an option.
bool negative_number(std::string_view text) {
  // all_digits would skip a plus sign, so the last test keeps "-+5" out.
  return text.size() > 1 && text.front() == '-' && all_digits(text.substr(1)) && text[1] != '+';
}

bool numeric(ArgKind kind) {
  return kind == ArgKind::Unsigned || kind == ArgKind::Unsigned64 || kind == ArgKind::Milliseconds;
}

class Parser {
 public:
  // An empty argv is passed on as it is, because subspan(1) needs at least one element. args_ is a
  // view, so the caller's strings must outlive the parser.
  Parser(std::span<const std::string> argv)
      : prog_(program_name(argv)), args_(argv.empty() ? argv : argv.subspan(1)) {
    enter(command_tree());
  }

  // pos_ is a member because take_next_value and help_subcommand move it past words they use up
  // themselves.
  std::expected<Cli, ParseOutcome> run() {
    for (pos_ = 0; pos_ < args_.size(); ++pos_) {
      const std::string& arg = args_[pos_];
      ++level_.words;
      std::optional<ParseOutcome> stop;
      // Tested first: once a trailing positional has begun, even "--" and "--help" are stored as
      // plain values.
      if (trailing_) {
        stop = positional(arg);
      } else if (!only_positionals_ && arg == "--") {
        only_positionals_ = true;
      } else if (!only_positionals_ && arg.starts_with("--")) {
        stop = long_option(arg);
      } else if (!only_positionals_ && arg.size() > 1 && arg.starts_with('-')) {
        stop = short_options(arg);
      } else {
        stop = word(arg);
      }
      if (stop) return std::unexpected(std::move(*stop));
    }
    return finish();
  }

 private:
  // Resetting words here means a subcommand's own name does not count as an argument at its level.
  // no_venv_, only_positionals_ and trailing_ lie outside Level and survive the change.
  void enter(const CommandSpec& command) {
    level_.chain.push_back(&command);
    level_.values.assign(command.args.size(), std::monostate{});
    level_.next_positional = 0;
    level_.words = 0;
  }

  ParseOutcome error(std::string_view message) const {
    std::string text = "error: ";
    text += message;
    text += "\n\n";
    text += usage_line(prog_, level_.chain);
    text += "\n\nFor more information, try '--help'.\n";
    return {2, std::move(text)};
  }

  ParseOutcome help(bool long_form) const { return {0, help_text(prog_, level_.chain, long_form)}; }

  // long_option looks for this flag before the command's own options, so it is accepted at each
  // level, and giving it at two levels counts as a repeat.
  std::optional<ParseOutcome> set_no_venv() {
    if (no_venv_) {
      return error("the argument '--" + std::string(no_venv_arg().long_name) +
                   "' cannot be used multiple times");
    }
    no_venv_ = true;
    return std::nullopt;
  }

  const ArgSpec* find_long(std::string_view name) const {
    for (const ArgSpec& arg : level_.command().args) {
      if (!arg.positional() && arg.long_name == name) return &arg;
    }
    return nullptr;
  }

  const ArgSpec* find_short(char letter) const {
    for (const ArgSpec& arg : level_.command().args) {
      if (!arg.positional() && arg.short_name == letter) return &arg;
    }
    return nullptr;
  }

  // arg must be a reference into the current command's args, not a copy, since the index is the
  // distance between addresses.
  std::size_t index_of(const ArgSpec& arg) const {
    return static_cast<std::size_t>(&arg - level_.command().args.data());
  }

  std::optional<ParseOutcome> long_option(const std::string& arg) {
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string_view> inline_value;
    // Splits at the first equals sign: `--name=a=b` has the value `a=b`, and `--name=` has an
    // empty value, which differs from having none.
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const std::string display = "--" + std::string(body);
    const auto flag_only = [&]() -> std::optional<ParseOutcome> {
      if (!inline_value) return std::nullopt;
      return error("unexpected value '" + std::string(*inline_value) + "' for '" + display +
                   "' found; no more were expected");
    };
    if (body == "help") {
      if (auto bad = flag_only()) return bad;
      return help(true);
    }
    if (body == "version" && level_.chain.size() == 1) {
      if (auto bad = flag_only()) return bad;
      return ParseOutcome{0, version_text(prog_)};
    }
    if (body == no_venv_arg().long_name) {
      if (auto bad = flag_only()) return bad;
      return set_no_venv();
    }
    const ArgSpec* spec = find_long(body);
    if (spec == nullptr) return error("unexpected argument '" + display + "' found");
    if (spec->kind == ArgKind::Flag) {
      if (auto bad = flag_only()) return bad;
      return set_flag(*spec);
    }
    // An attached value is taken even when it begins with a hyphen, unlike a separate word.
    if (inline_value) return set_value(*spec, *inline_value);
    return take_next_value(*spec);
  }

  // Reads a cluster letter by letter. If a is a flag and b takes a value, `-ab5` sets a and gives
  // b `5`, as `-b=5` does; the first letter that takes a value uses up the rest of the word.
  std::optional<ParseOutcome> short_options(const std::string& arg) {
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const char letter = arg[i];
      if (letter == 'h') return help(false);
      if (letter == 'V' && level_.chain.size() == 1) return ParseOutcome{0, version_text(prog_)};
      const ArgSpec* spec = find_short(letter);
      if (spec == nullptr)
        return error("unexpected argument '-" + std::string(1, letter) + "' found");
      if (spec->kind == ArgKind::Flag) {
        if (auto stop = set_flag(*spec)) return stop;
        continue;
      }
      std::string_view rest = std::string_view(arg).substr(i + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      // `-b=` leaves rest empty but had a character after the letter, so the value is the empty
      // string and the next word is not touched.
      if (!rest.empty() || i + 1 < arg.size()) return set_value(*spec, rest);
      return take_next_value(*spec);
    }
    return std::nullopt;
  }

  // The value of an option written apart from it. An argument beginning with a
  // hyphen is not taken as a value, except a negative number after a numeric
  // option: `--limit -1` is refused for being negative, not read as missing.
  std::optional<ParseOutcome> take_next_value(const ArgSpec& spec) {
    const bool negative_value =
        pos_ + 1 < args_.size() && numeric(spec.kind) && negative_number(args_[pos_ + 1]);
    if (pos_ + 1 >= args_.size() || (args_[pos_ + 1].starts_with('-') && !negative_value)) {
      return error("a value is required for '" + arg_display(spec) + "' but none was supplied");
    }
    ++pos_;
    return set_value(spec, args_[pos_]);
  }

  std::optional<ParseOutcome> repeated(const ArgSpec& spec) const {
    return error("the argument '" + arg_display(spec) + "' cannot be used multiple times");
  }

  std::optional<ParseOutcome> set_flag(const ArgSpec& spec) {
    Value& slot = level_.values[index_of(spec)];
    if (!std::holds_alternative<std::monostate>(slot)) return repeated(spec);
    slot = true;
    return std::nullopt;
  }

  // List options gather the text of each use unconverted. Others take one value, and a repeat is
  // reported before the new text is converted.
  std::optional<ParseOutcome> set_value(const ArgSpec& spec, std::string_view text) {
    Value& slot = level_.values[index_of(spec)];
    if (spec.list) {
      if (std::holds_alternative<std::monostate>(slot)) slot = std::vector<std::string>{};
      std::get<std::vector<std::string>>(slot).emplace_back(text);
      return std::nullopt;
    }
    if (!std::holds_alternative<std::monostate>(slot)) return repeated(spec);
    auto converted = convert(spec, text);
    if (!converted) return std::move(converted.error());
    slot = std::move(*converted);
    return std::nullopt;
  }

  std::expected<Value, ParseOutcome> convert(const ArgSpec& spec, std::string_view text) const {
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    switch (spec.kind) {
      case ArgKind::Unsigned:
      case ArgKind::Unsigned64:
      case ArgKind::Milliseconds: {
        if (spec.kind == ArgKind::Unsigned) max = std::numeric_limits<std::size_t>::max();
        if (spec.kind == ArgKind::Milliseconds) max = kMaxWaitMs;
        if (auto number = parse_unsigned(text, max)) return *number;
        // The reason is worked out only after the parse fails: "-5" is negative,
        // "99999999999999999999" is all digits and so too large, and "12x" keeps this general
        // message.
        std::string reason = "expected an unsigned decimal integer";
        if (negative_number(text)) {
          reason = "a negative value is not accepted";
        } else if (all_digits(text)) {
          reason = spec.kind == ArgKind::Milliseconds
                       ? "number too large (at most " + std::to_string(kMaxWaitMs) + " ms)"
                       : "number too large";
        }
        return std::unexpected(error("invalid value '" + std::string(text) + "' for '" +
                                     arg_display(spec) + "': " + reason));
      }
      case ArgKind::Flag:
        return true;
      case ArgKind::Text:
      case ArgKind::Path:
        return std::string(text);
    }
    return std::string(text);
  }

  // A word that is neither an option nor "--": a subcommand where the command
  // has them, else the next positional.
  std::optional<ParseOutcome> word(const std::string& arg) {
    if (!level_.command().has_subcommands() || only_positionals_) return positional(arg);
    if (arg == "help") return help_subcommand();
    for (const CommandSpec& sub : level_.command().subcommands) {
      if (sub.name == arg) {
        enter(sub);
        return std::nullopt;
      }
    }
    return error("unrecognized subcommand '" + arg + "'");
  }

  // `help X Y`: the long help of the named command, as `X Y --help` prints it.
  std::optional<ParseOutcome> help_subcommand() {
    // The first step skips the word help itself. Each further word, even one with a hyphen, is
    // looked up as a subcommand of the one before; with no names the current command's help is
    // shown.
    for (++pos_; pos_ < args_.size(); ++pos_) {
      const std::string& name = args_[pos_];
      const CommandSpec* found = nullptr;
      for (const CommandSpec& sub : level_.command().subcommands) {
        if (sub.name == name) found = &sub;
      }
      if (found == nullptr) return error("unrecognized subcommand '" + name + "'");
      enter(*found);
    }
    return help(true);
  }

  // Walks the positionals in declared order and skips those already filled: with next_positional 1
  // the second one gets the word. A list does not advance the counter, so it takes all later words
  // and a positional declared after it would not be reached.
  std::optional<ParseOutcome> positional(const std::string& arg) {
    const auto& args = level_.command().args;
    std::size_t seen = 0;
    for (const ArgSpec& spec : args) {
      if (!spec.positional()) continue;
      if (seen++ < level_.next_positional) continue;
      if (spec.trailing) trailing_ = true;
      if (!spec.list) ++level_.next_positional;
      if (spec.list) {
        Value& slot = level_.values[index_of(spec)];
        if (std::holds_alternative<std::monostate>(slot)) slot = std::vector<std::string>{};
        std::get<std::vector<std::string>>(slot).push_back(arg);
        return std::nullopt;
      }
      return set_value(spec, arg);
    }
    return error("unexpected argument '" + arg + "' found");
  }

  std::expected<Cli, ParseOutcome> finish() {
    const CommandSpec& command = level_.command();
    if (command.has_subcommands()) {
      // Options count as words too: no argument at all prints the short help with status 2, while
      // an option without a subcommand gets the error below.
      if (level_.words == 0) return std::unexpected(ParseOutcome{2, help(false).text});
      return std::unexpected(
          error("'" + usage_path() + "' requires a subcommand but one was not provided"));
    }
    if (auto stop = check_conflicts()) return std::unexpected(std::move(*stop));
    if (auto stop = check_required()) return std::unexpected(std::move(*stop));
    // Defaults come after both checks because given takes any filled slot as supplied by the user;
    // filling earlier would raise false conflicts and hide missing arguments. A default that does
    // not convert leaves its slot empty.
    for (std::size_t i = 0; i < command.args.size(); ++i) {
      const ArgSpec& spec = command.args[i];
      if (!std::holds_alternative<std::monostate>(level_.values[i])) continue;
      if (spec.default_value.empty()) continue;
      auto converted = convert(spec, spec.default_value);
      if (converted) level_.values[i] = std::move(*converted);
    }
    std::vector<std::size_t> path;
    // The path holds each command's index among its siblings, root left out: the first subcommand
    // under the root's second one gives {1, 0}.
    for (std::size_t i = 1; i < level_.chain.size(); ++i) {
      const auto& siblings = level_.chain[i - 1]->subcommands;
      path.push_back(static_cast<std::size_t>(level_.chain[i] - siblings.data()));
    }
    return Cli{no_venv_, bind_command(path, command, level_.values)};
  }

  std::string usage_path() const {
    std::string out = prog_;
    for (std::size_t i = 1; i < level_.chain.size(); ++i) {
      out += ' ';
      out += level_.chain[i]->name;
    }
    return out;
  }

  bool given(std::string_view field) const {
    const auto& args = level_.command().args;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].field == field) return !std::holds_alternative<std::monostate>(level_.values[i]);
    }
    return false;
  }

  // check_conflicts calls this only for fields that given has found, so the front() fallback,
  // which needs a non-empty args, is not reached from there.
  const ArgSpec& spec_of(std::string_view field) const {
    for (const ArgSpec& arg : level_.command().args) {
      if (arg.field == field) return arg;
    }
    return level_.command().args.front();
  }

  std::optional<ParseOutcome> check_conflicts() const {
    for (const Conflict& conflict : level_.command().conflicts) {
      if (given(conflict.first) && given(conflict.second)) {
        return error("the argument '" + arg_display(spec_of(conflict.first)) +
                     "' cannot be used with '" + arg_display(spec_of(conflict.second)) + "'");
      }
    }
    return std::nullopt;
  }

  // Collects all missing arguments into one message, options first and positionals after them,
  // each group in declared order.
  std::optional<ParseOutcome> check_required() const {
    std::string missing;
    const auto note = [&](const ArgSpec& arg) {
      if (!arg.required || given(arg.field)) return;
      if (!missing.empty()) missing += ", ";
      missing += arg_display(arg);
    };
    for (const ArgSpec& arg : level_.command().args) {
      if (!arg.positional()) note(arg);
    }
    for (const ArgSpec& arg : level_.command().args) {
      if (arg.positional()) note(arg);
    }
    if (missing.empty()) return std::nullopt;
    return error("the following required arguments were not provided: " + missing);
  }

  std::string prog_;
  std::span<const std::string> args_;
  std::size_t pos_ = 0;
  Level level_;
  bool no_venv_ = false;
  bool only_positionals_ = false;
  bool trailing_ = false;
};

}  // namespace

// Keeps what follows the last slash: "/usr/bin/kavo" gives "kavo", and a name without a slash is
// returned whole.
std::string program_name(std::span<const std::string> argv) {
  if (argv.empty()) return std::string(kProgramName);
  const std::string& first = argv.front();
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

std::expected<Cli, ParseOutcome> parse_command_line(std::span<const std::string> argv) {
  return Parser(argv).run();
}

}  // namespace kavo::cli
