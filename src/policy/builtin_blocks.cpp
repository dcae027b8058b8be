// Hard blocks for a fixed set of destructive commands, tried on one segment.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "policy/bash_words.hpp"
#include "policy/policy_engine.hpp"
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

// The word after each occurrence of `prefix` (searching again one character
// after the previous find), leading white space skipped.
std::vector<std::string_view> words_after(std::string_view lower, std::string_view prefix) {
  std::vector<std::string_view> words;
  std::size_t from = 0;
  for (;;) {
    const auto at = lower.find(prefix, from);
    if (at == std::string_view::npos) break;
    std::size_t i = at + prefix.size();
    while (i < lower.size() && is_space(lower[i])) ++i;
    std::size_t end = i;
    while (end < lower.size() && !is_space(lower[end])) ++end;
    words.push_back(lower.substr(i, end - i));
    from = at + 1;
  }
  return words;
}

std::vector<std::string_view> host_paths(std::string_view lower) {
  std::vector<std::string_view> paths;
  for (const auto prefix : {"-v ", "-v=", "--volume ", "--volume="}) {
    for (const auto word : words_after(lower, prefix)) {
      const auto colon = word.find(':');
      if (colon != std::string_view::npos && colon != 0) paths.push_back(word.substr(0, colon));
    }
  }
  for (const auto prefix : {"--mount ", "--mount="}) {
    for (const auto word : words_after(lower, prefix)) {
      std::size_t start = 0;
      while (start <= word.size()) {
        const auto comma = std::min(word.find(',', start), word.size());
        const auto part = word.substr(start, comma - start);
        for (const auto key : {"source=", "src="}) {
          if (part.starts_with(key) && part.size() > std::string_view(key).size()) {
            paths.push_back(part.substr(std::string_view(key).size()));
          }
        }
        start = comma + 1;
      }
    }
  }
  return paths;
}

bool is_sensitive_host_path(std::string_view path) {
  path = util::trim_unicode(path);
  while (!path.empty() && (path.front() == '\'' || path.front() == '"')) path.remove_prefix(1);
  while (!path.empty() && (path.back() == '\'' || path.back() == '"')) path.remove_suffix(1);
  path = util::trim_unicode(path);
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

}  // namespace

std::string builtin_block(std::string_view segment) {
  const std::string lower = util::unicode_lowercase(segment);
  const ParsedCommand parsed = parse_command(segment);
  if (contains(lower, ":(){:|:&};:")) return "Blocked: Fork bomb";
  if (contains(lower, "mkfs.")) return "Blocked: Filesystem formatting";
  if (contains(lower, "> /dev/sda")) return "Blocked: Disk overwrite";
  if (parsed.program == "dd" &&
      (some_arg_starts_with(parsed, "if=/dev/zero") ||
       some_arg_starts_with(parsed, "if=/dev/random")) &&
      some_arg_starts_with(parsed, "of=/dev/sd")) {
    return "Blocked: Disk overwrite";
  }
  // Judged on the words as written and on the words bash makes of them, so
  // that quoting or respelling a word does not slip past.
  for (const auto& reading : {parsed, parse_as_bash(segment)}) {
    if (auto block = root_block(reading); !block.empty()) return block;
  }
  if (contains(lower, "docker")) {
    if (docker_privileged(lower)) return std::string(kDockerMessage);
    const auto paths = host_paths(lower);
    if (std::any_of(paths.begin(), paths.end(), is_sensitive_host_path)) {
      return std::string(kDockerMessage);
    }
  }
  if (contains(lower, "nsenter") && contains(lower, "-t 1")) {
    return "Blocked: nsenter into PID 1 (host namespace escape)";
  }
  return {};
}

}  // namespace kavo::policy
