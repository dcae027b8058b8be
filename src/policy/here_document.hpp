// Where the bodies of here-documents lie in a command text. Bash reads a body
// line by line, before it expands anything: the first line that is exactly the
// delimiter ends it (after its leading tabs are dropped for «<<-»), and in an
// unquoted body a line that ends in an unescaped backslash runs on into the
// next one, which then never ends the body.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::policy {

// One here-document as its operator announced it.
struct HereDocument {
  std::string delimiter;  // quotes and escapes removed
  bool strip_tabs;        // «<<-»
  // Some part of the delimiter word was quoted or escaped: the body is inert
  // text. Otherwise bash expands «$(...)», backticks and «$...» in it.
  bool quoted;
};

struct HereDocumentBody {
  std::size_t start;  // the body's first byte
  std::size_t end;    // where its delimiter line starts
  bool quoted;
};

struct HereDocumentBodies {
  std::vector<HereDocumentBody> bodies;  // one per document that ended, in order
  // Just past the last delimiter line read (the text's size at most).
  std::size_t end = 0;
  // Every document found its delimiter line.
  bool ended = false;
};

// The bodies of `documents`, in order, starting after the line feed at
// `line_feed`. The end of the text counts as one more, empty line: the shell
// frame adds a line feed after every command.
[[nodiscard]] HereDocumentBodies read_here_document_bodies(std::string_view text,
                                                           std::size_t line_feed,
                                                           std::span<const HereDocument> documents);

// An unquoted body as bash expands it: every backslash that escapes a line
// feed is removed with that line feed (a backslash escaped by another one
// stays, with the line feed after it).
[[nodiscard]] std::string joined_body_lines(std::string_view body);

// True when some part of a here-document's delimiter word is quoted: it holds
// a quote, or a backslash that does not just join two lines.
[[nodiscard]] bool delimiter_is_quoted(std::string_view word);

}  // namespace kavo::policy
