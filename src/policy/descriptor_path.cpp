#include "policy/descriptor_path.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "policy/bash_words.hpp"

namespace kavo::policy {
namespace {

// Each absolute path a word holds is resolved once; a word holding more than
// this many is no file name anyone writes, and asks.
constexpr int kMostAbsolutePaths = 16;

bool is_number(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The components of a path, without the empty and «.» ones.
template <typename Each>
bool any_component_pair(std::string_view path, Each&& each) {
  std::string_view previous;
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (each(previous, part)) return true;
    previous = part;
  }
  return false;
}

// «/dev/stdin», «/dev/fd/N», «/proc/PID/fd/N», «/proc/PID/task/TID/fd/N».
bool is_descriptor(std::string_view absolute) {
  const auto plain = plain_path(absolute);
  const std::string_view path = plain;
  if (path == "/dev/stdin" || path.starts_with("/dev/stdin/") || path.starts_with("/dev/fd/")) {
    return true;
  }
  if (!path.starts_with("/proc/")) return false;
  // An «fd» below a process's folder, with a name after it.
  const auto fd = path.find("/fd/", 5);
  return fd != std::string_view::npos && fd > 6;
}

bool holds_absolute_descriptor(std::string_view word) {
  int seen = 0;
  for (std::size_t at = word.find('/'); at != std::string_view::npos; at = word.find('/', at + 1)) {
    const auto rest = word.substr(at);
    if (!rest.starts_with("/dev/") && !rest.starts_with("/proc/")) continue;
    if (++seen > kMostAbsolutePaths) return true;
    if (is_descriptor(rest)) return true;
  }
  return false;
}

bool names_standard_stream(std::string_view part) {
  return part == "stdin" || part == "stdout" || part == "stderr";
}

}  // namespace

bool names_descriptor_path(std::string_view word) {
  if (word.find('/') == std::string_view::npos) return false;
  if (holds_absolute_descriptor(word)) return true;
  return any_component_pair(word, [](std::string_view previous, std::string_view part) {
    return previous == "fd" && is_number(part);
  });
}

bool may_name_descriptor(std::string_view word) {
  if (names_descriptor_path(word)) return true;
  // A leading «~», «~+», «~-» or «~N» is a directory bash puts there (the
  // home, the working directory, the last one, one of the stack): what
  // follows it is read as a relative name.
  bool skip_directory = word.starts_with('~');
  bool digits_alone = !word.starts_with('/');
  std::string_view last;
  // «/proc/self/cwd/0» and «../cwd/0» reach a descriptor of a process whose
  // working directory is a descriptor folder.
  const bool through_cwd =
      any_component_pair(word, [&](std::string_view previous, std::string_view part) {
        last = part;
        if (std::exchange(skip_directory, false)) return false;
        digits_alone = digits_alone && is_number(part);
        return previous == "cwd" && is_number(part);
      });
  if (through_cwd || names_standard_stream(last)) return true;
  // Relative to a working directory that may be a descriptor folder, where
  // a descriptor open on such a folder is one too («3/0»).
  return digits_alone && is_number(last);
}

}  // namespace kavo::policy
