/*
 * Reads `.env` files into key and value pairs and puts those into the process environment.
 * load_env_files picks the paths, load_file reads one file whole, parse_dotenv cuts the text into
 * lines for parse_pair, and apply sets the pairs in file order. Pairs found before a malformed
 * line are still applied, because the parser returns them along with its flag. The given
 * directory's file goes first, so its keys normally win over the working directory's. Loading
 * belongs before other threads start, since setenv is not synchronised with a getenv running
 * elsewhere.
 */
#include "cli/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/text/utf8.hpp"

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool key_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool key_char(char c) {
  return key_start(c) || (c >= '0' && c <= '9');
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> single_quoted(std::string_view text) {
  // The search starts at 1 to step over the opening quote. A backslash does not escape here, so
  // 'a\'b' closes after the backslash and is rejected because b' follows.
  const auto close = text.find('\'', 1);
  if (close == std::string_view::npos || !only_comment(text.substr(close + 1))) return std::nullopt;
  return std::string(text.substr(1, close - 1));
}

std::optional<std::string> double_quoted(std::string_view text) {
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (!only_comment(text.substr(i + 1))) return std::nullopt;
      return value;
    }
    // A backslash that ends the text is taken as an ordinary character; without the size check the
    // read of the next one would run past the end.
    if (c != '\\' || i + 1 == text.size()) {
      value += c;
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case '"':
      case '\\':
        value += next;
        break;
      default:  // any other escape stays as written
        value += '\\';
        value += next;
    }
  }
  // No closing quote was found. A quoted value cannot span lines, because parse_dotenv cuts at
  // each LF first.
  return std::nullopt;
}

std::string unquoted(std::string_view text) {
  // Starting at 1 keeps text[i - 1] in range. "a#b" stays whole, "a #b" gives "a", and a "#"
  // directly after "=" belongs to the value.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && is_blank(text[i - 1])) {
      text = text.substr(0, i);
      break;
    }
  }
  return std::string(trim(text));
}

// One KEY=VALUE line (already known not to be blank or a comment).
std::optional<std::pair<std::string, std::string>> parse_pair(std::string_view line) {
  line = trim(line);
  // The blank is required so that "export=1" still defines a key named export.
  if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
    line = trim(line.substr(6));
  }
  if (line.empty() || !key_start(line.front())) return std::nullopt;
  std::size_t end = 1;
  while (end < line.size() && key_char(line[end])) ++end;
  std::string key(line.substr(0, end));
  std::string_view rest = trim(line.substr(end));
  if (!rest.starts_with('=')) return std::nullopt;
  // Unquoted values see the blanks after "=": "KEY= #note" is an empty value.
  const std::string_view raw = rest.substr(1);
  // find_first_not_of gives npos when only blanks follow "="; min turns that into the size,
  // because substr throws on a start past the end.
  const std::string_view lead = raw.substr(std::min(raw.size(), raw.find_first_not_of(" \t")));
  std::optional<std::string> value;
  if (lead.starts_with('\'')) {
    value = single_quoted(lead);
  } else if (lead.starts_with('"')) {
    value = double_quoted(lead);
  } else {
    value = unquoted(raw);
  }
  if (!value) return std::nullopt;
  return std::pair{std::move(key), std::move(*value)};
}

// The whole file, or none when it cannot be opened or read (a directory, say).
std::optional<std::string> read_file(const fs::path& path) {
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

void apply(const DotenvContent& content) {
  for (const auto& [key, value] : content.pairs) {
    if (value.find('\0') != std::string::npos) continue;
    const char* existing = std::getenv(key.c_str());
    // This also settles duplicates: after A=1 is set, a later A=2 finds it and is skipped.
    if (existing != nullptr && util::is_valid_utf8(existing)) continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

void load_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (auto text = read_file(path)) apply(parse_dotenv(*text));
}

}  // namespace

DotenvContent parse_dotenv(std::string_view text) {
  DotenvContent content;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto pair = parse_pair(trimmed);
    if (!pair) {
      content.malformed = true;
      break;
    }
    content.pairs.push_back(std::move(*pair));
  }
  return content;
}

void load_env_files(const std::optional<fs::path>& dir) {
  std::optional<fs::path> first;
  if (dir) {
    first = *dir / ".env";
    load_file(*first);
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return;
  const fs::path second = cwd / ".env";
  // Paths are compared as text, so two spellings of one file are both loaded.
  if (first && *first == second) return;
  load_file(second);
}

}  // namespace kavo::cli
