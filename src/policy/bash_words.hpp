// A segment read the way bash will read it, for the rules that must not be
// beaten by spelling: words cut at unquoted blanks with their quotes and
// escapes removed, and a policy text checked for characters that the rules
// would read as white space but bash reads as part of a word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "policy/segments.hpp"

namespace kavo::policy {

// The words bash makes of a segment: cut at unquoted spaces, tabs and line
// feeds; single quotes, double quotes, «$'...'» strings and backslash escapes
// removed (their escapes decoded). Expansions stay as written.
[[nodiscard]] std::vector<std::string> bash_words(std::string_view segment);

// When a quoted stretch or an escape starts at `i` («'...'», «$'...'»,
// «$"..."», «"..."», «\x»): appends its text, quotes removed, to `word`,
// moves `i` past it and answers true. An unclosed quote takes the rest.
bool take_quoted(std::string_view text, std::size_t& i, std::string& word);

// The segment as bash runs it: `parse_command` of its bash words, with the
// program named by path taken by its last component («/bin/rm» is rm) and
// every absolute path argument written plainly: repeated slashes and «.»
// components removed, «..» taken back («//», «/.» and «/tmp/..» are «/»).
[[nodiscard]] ParsedCommand parse_as_bash(std::string_view segment);
// The same reading of words bash already made.
[[nodiscard]] ParsedCommand parse_words_as_bash(std::vector<std::string> words);

// An absolute path as the kernel resolves it lexically: repeated slashes and
// «.» components removed, «..» taking back the component before it.
[[nodiscard]] std::string plain_path(std::string_view path);

// True when the text holds a character that is Unicode white space but not a
// blank to bash (anything but space, tab and line feed: a carriage return, a
// no-break space, U+2028, ...). The rules trim and split at such characters
// while bash keeps them in a word, so they never see what runs.
[[nodiscard]] bool holds_blank_bash_keeps(std::string_view text);

// The length of such a character when one starts at byte `i`, else 0.
[[nodiscard]] std::size_t blank_bash_keeps_at(std::string_view text, std::size_t i);

}  // namespace kavo::policy
