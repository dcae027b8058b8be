// Hard blocks for a fixed set of destructive commands, tried on one segment.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "policy/ascii.hpp"
#include "policy/bash_words.hpp"
#include "policy/last_component.hpp"
#include "policy/policy_engine.hpp"
#include "policy/program_reading.hpp"
#include "policy/segments.hpp"
#include "util/text/lowercase.hpp"
#include "util/text/unicode_trim.hpp"

namespace kavo::policy {
namespace {

constexpr std::string_view kDockerMessage =
    "Blocked: Docker privilege escalation (container escape to host root)";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool has_flag(const ParsedCommand& parsed, char flag) {
  return parsed.flags.contains(flag);
}

bool some_arg(const ParsedCommand& parsed, auto&& predicate) {
  return std::any_of(parsed.args.begin(), parsed.args.end(), predicate);
}

bool some_arg_is(const ParsedCommand& parsed, std::string_view value) {
  return some_arg(parsed, [&](const std::string& arg) { return arg == value; });
}

bool some_arg_starts_with(const ParsedCommand& parsed, std::string_view prefix) {
  return some_arg(parsed, [&](const std::string& arg) { return arg.starts_with(prefix); });
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_quote(char c) {
  return c == '\'' || c == '"';
}

// The first place at or after a position where a character of a kind stands
// (or the text's end). Asked again from a later position that is not past
// the answer, it gives the same answer without looking again, so positions
// asked in order cost one pass.
class NextOf {
 public:
  NextOf(std::string_view text, bool (*is)(char)) : text_(text), is_(is) {}

  std::size_t at_or_after(std::size_t position) {
    if (!asked_any_ || position < asked_ || position > found_) {
      asked_any_ = true;
      found_ = position;
      while (found_ < text_.size() && !is_(text_[found_])) ++found_;
    }
    asked_ = position;
    return found_;
  }

 private:
  std::string_view text_;
  bool (*is_)(char);
  bool asked_any_ = false;
  std::size_t asked_ = 0;
  std::size_t found_ = 0;
};

// A host path is read with white space trimmed, then quotes stripped from
// both ends, then trimmed again. Worked out from each end apart, the ends
// give the path unless they meet, and then nothing is left.
std::size_t path_start(std::string_view lower, std::size_t start, std::size_t end) {
  auto rest = util::trim_unicode_start(lower.substr(start, end - start));
  while (!rest.empty() && is_quote(rest.front())) rest.remove_prefix(1);
  return end - util::trim_unicode_start(rest).size();
}

std::size_t path_end(std::string_view lower, std::size_t start, std::size_t end) {
  auto rest = util::trim_unicode_end(lower.substr(start, end - start));
  while (!rest.empty() && is_quote(rest.back())) rest.remove_suffix(1);
  return start + util::trim_unicode_end(rest).size();
}

bool is_sensitive_host_path(std::string_view path) {
  if (path == "/") return true;
  for (const std::string_view root :
       {"/etc", "/boot", "/var/run/docker.sock", "/run/docker.sock", "/proc", "/sys", "/dev"}) {
    if (path == root) return true;
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

// The host paths of a segment's docker options, [start, end) of its lowered
// text, asked with ends in order. A prefix may stand inside the word after
// another («-v=-v=-v=/etc:x»): their paths then share an end, whose trimming
// is worked out once.
class HostPathCheck {
 public:
  explicit HostPathCheck(std::string_view lower) : lower_(lower) {}

  bool sensitive(std::size_t start, std::size_t end) {
    // Trimmed back from the same end with a lower bound, the answer holds for
    // a later start too: it stops at the same character, or below the start,
    // when the path trims to nothing.
    if (end != end_ || start < from_) {
      end_ = end;
      from_ = start;
      trimmed_end_ = path_end(lower_, start, end);
    }
    const auto trimmed_start = path_start(lower_, start, end);
    return trimmed_start < trimmed_end_ &&
           is_sensitive_host_path(lower_.substr(trimmed_start, trimmed_end_ - trimmed_start));
  }

 private:
  std::string_view lower_;
  std::size_t end_ = std::string_view::npos;
  std::size_t from_ = 0;
  std::size_t trimmed_end_ = 0;
};

// Calls `word(start, end)` for the word after each occurrence of `prefix`
// (searching again one character after the previous find), leading white
// space skipped; stops at the first call that answers true.
template <typename Word>
bool any_word_after(std::string_view lower, std::string_view prefix, Word&& word) {
  NextOf space(lower, is_space);
  for (std::size_t from = 0;;) {
    const auto at = lower.find(prefix, from);
    if (at == std::string_view::npos) return false;
    std::size_t i = at + prefix.size();
    while (i < lower.size() && is_space(lower[i])) ++i;
    if (word(i, space.at_or_after(i))) return true;
    from = at + 1;
  }
}

// «-v HOST:…», «--volume=HOST:…», «--mount …,source=HOST,…» naming a sensitive host path.
bool mounts_sensitive_host_path(std::string_view lower) {
  for (const auto prefix : {"-v ", "-v=", "--volume ", "--volume="}) {
    NextOf colon(lower, [](char c) { return c == ':'; });
    HostPathCheck check(lower);
    if (any_word_after(lower, prefix, [&](std::size_t start, std::size_t end) {
          const auto at = colon.at_or_after(start);
          return at < end && at != start && check.sensitive(start, at);
        })) {
      return true;
    }
  }
  for (const auto prefix : {"--mount ", "--mount="}) {
    // A word's first part and its other parts are looked up apart, each in
    // order: the parts after a word's first comma are those of the word
    // before when both end at the same place, and were looked at already.
    NextOf first_comma(lower, [](char c) { return c == ','; });
    NextOf next_comma(lower, [](char c) { return c == ','; });
    HostPathCheck first_check(lower);
    HostPathCheck next_check(lower);
    const auto names_sensitive = [&](std::size_t part, std::size_t end, HostPathCheck& check) {
      for (const std::string_view key : {"source=", "src="}) {
        if (lower.substr(part, end - part).starts_with(key) && end - part > key.size() &&
            check.sensitive(part + key.size(), end)) {
          return true;
        }
      }
      return false;
    };
    std::size_t last_end = std::string_view::npos;
    if (any_word_after(lower, prefix, [&](std::size_t start, std::size_t end) {
          const bool seen = end == last_end;
          last_end = end;
          const auto first_end = std::min(first_comma.at_or_after(start), end);
          if (names_sensitive(start, first_end, first_check)) return true;
          if (seen) return false;
          for (std::size_t part = first_end + 1; part <= end;) {
            const auto part_end = std::min(next_comma.at_or_after(part), end);
            if (names_sensitive(part, part_end, next_check)) return true;
            part = part_end + 1;
          }
          return false;
        })) {
      return true;
    }
  }
  return false;
}

// A mode that grants everything to everyone, leading zeros allowed («0777»).
bool grants_all(const std::string& arg) {
  const auto digits = arg.find_first_not_of('0');
  return digits != std::string::npos && std::string_view(arg).substr(digits) == "777";
}

// The recursive removal, mode change and owner change of the root.
std::string root_block(const ParsedCommand& parsed) {
  if (parsed.program == "rm" && has_flag(parsed, 'r') && has_flag(parsed, 'f') &&
      (some_arg_is(parsed, "/") || some_arg_is(parsed, "/*"))) {
    return "Blocked: Recursive deletion of root filesystem";
  }
  const bool recursive = has_flag(parsed, 'r') || has_flag(parsed, 'R');
  if (parsed.program == "chmod" && recursive && some_arg(parsed, grants_all) &&
      some_arg_is(parsed, "/")) {
    return "Blocked: Recursive permission change on root";
  }
  if (parsed.program == "chown" && recursive && some_arg_is(parsed, "/")) {
    return "Blocked: Recursive ownership change on root";
  }
  return {};
}

bool docker_privileged(std::string_view lower) {
  static constexpr std::array<std::string_view, 10> kMarks = {
      "--privileged",        "--device",           "--pid=host",          "--pid host",
      "--cap-add=all",       "--cap-add all",      "--cap-add=sys_admin", "--cap-add sys_admin",
      "apparmor:unconfined", "apparmor=unconfined"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view mark) { return contains(lower, mark); });
}

std::string disk_block(const ParsedCommand& parsed) {
  if (parsed.program == "dd" &&
      (some_arg_starts_with(parsed, "if=/dev/zero") ||
       some_arg_starts_with(parsed, "if=/dev/random")) &&
      some_arg_starts_with(parsed, "of=/dev/sd")) {
    return "Blocked: Disk overwrite";
  }
  return {};
}

}  // namespace

std::string program_block(const ProgramReading& reading) {
  if (reading.words.empty()) return {};
  // Only these programs are blocked; most commands end here, unparsed.
  const auto name = last_component(reading.words.front());
  if (name.size() > 5) return {};
  const auto lowered = ascii_lowered(name);
  if (lowered != "rm" && lowered != "dd" && lowered != "chmod" && lowered != "chown") return {};
  const auto parsed = parse_words_as_bash(reading.words);
  if (auto block = disk_block(parsed); !block.empty()) return block;
  return root_block(parsed);
}

std::string builtin_block(std::string_view segment) {
  const std::string lower = util::unicode_lowercase(segment);
  const ParsedCommand parsed = parse_command(segment);
  if (contains(lower, ":(){:|:&};:")) return "Blocked: Fork bomb";
  if (contains(lower, "mkfs.")) return "Blocked: Filesystem formatting";
  if (contains(lower, "> /dev/sda")) return "Blocked: Disk overwrite";
  if (auto block = disk_block(parsed); !block.empty()) return block;
  // Judged on the words as written and on the words bash makes of them, so
  // that quoting or respelling a word does not slip past. The program bash
  // finally runs, past redirections and wrappers, is judged by program_block.
  for (const auto& reading : {parsed, parse_as_bash(segment)}) {
    if (auto block = root_block(reading); !block.empty()) return block;
  }
  if (contains(lower, "docker")) {
    if (docker_privileged(lower) || mounts_sensitive_host_path(lower)) {
      return std::string(kDockerMessage);
    }
  }
  if (contains(lower, "nsenter") && contains(lower, "-t 1")) {
    return "Blocked: nsenter into PID 1 (host namespace escape)";
  }
  return {};
}

}  // namespace kavo::policy
