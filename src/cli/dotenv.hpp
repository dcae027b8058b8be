// `.env` files: reading KEY=VALUE lines and applying them to the process
// environment without overriding what is already set.
//
// Syntax: blank lines and lines whose first non-blank character is "#" are
// skipped; a line is an optional "export ", a key [A-Za-z_][A-Za-z0-9_]*, "=",
// and a value: unquoted (trimmed; a blank followed by "#" starts a comment), in
// single quotes (taken literally) or in double quotes (\n \t \" \\ escapes).
// CRLF line ends are accepted. Any other line is malformed and ends the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo::cli {

struct DotenvContent {
  std::vector<std::pair<std::string, std::string>> pairs;  // in file order
  bool malformed = false;                                  // reading stopped at a malformed line
};

// Parses file text; a UTF-8 byte-order mark at the very beginning is skipped.
DotenvContent parse_dotenv(std::string_view text);

// Loads the .env file of `dir` (when given), then the working directory's
// (unless it is the same path), into the environment. A key keeps a value it
// already has (unless that value is not valid UTF-8); unreadable files and the
// rest of a file after a malformed line are passed over silently, and so is a
// pair holding a NUL byte, which no environment can carry.
void load_env_files(const std::optional<std::filesystem::path>& dir);

}  // namespace kavo::cli
