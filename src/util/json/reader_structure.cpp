// The structural half of the reader: stepping over whole values, the steps shared
// by every array and object reader, and "invalid type" for unexpected values.
#include <vector>

#include "util/json/messages.hpp"
#include "util/json/reader.hpp"

namespace kavo::util {

namespace msg = json_messages;

namespace {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Each turn of the outer loop steps over one scalar or opening bracket; the inner loop then closes
// the containers that end there, and the last part steps over a key and colon when the next value
// belongs to an object. `[[1],2]` pushes two brackets, passes 1, pops the inner one, takes the
// comma, passes 2 and returns once the outer one is popped.
JsonResult<void> JsonReader::skip_value() {
  // Open containers are kept on an explicit stack so that any depth is skipped in
  // constant native stack.
  std::vector<char> open;
  const auto skip_digits = [&] {
    while (is_digit(peek())) ++index_;
  };
  // Checks the grammar only and converts nothing, so a number is not refused for its size.
  const auto skip_number = [&]() -> JsonResult<void> {
    if (peek() == '-') ++index_;
    // The byte is consumed before it is judged, so `error` reports it at its own column: `-x`
    // fails at column 2. At the end of the text nothing is consumed and 0 falls through to the
    // error branch.
    const int lead = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
    if (lead == '0') {
      // A leading zero must be the whole integer part: `01` fails at column 2, while `0.1` and
      // `0e1` go on.
      if (is_digit(peek())) return std::unexpected(peek_error(msg::kInvalidNumber));
    } else if (lead >= '1' && lead <= '9') {
      skip_digits();
    } else {
      return std::unexpected(error(msg::kInvalidNumber));
    }
    if (peek() == '.') {
      ++index_;
      if (!is_digit(peek())) return std::unexpected(peek_error(msg::kInvalidNumber));
      skip_digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++index_;
      if (peek() == '+' || peek() == '-') ++index_;
      // Consumed first for the same reason as the leading digit: `1e+x` fails at column 4.
      const int d = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
      if (!is_digit(d)) return std::unexpected(error(msg::kInvalidNumber));
      skip_digits();
    }
    return {};
  };

  for (;;) {
    // A value starts here.
    const int c = skip_whitespace();
    // Tells a container just entered from a finished value; only the latter may be followed by a
    // comma.
    bool opened = false;
    switch (c) {
      case -1:
        return std::unexpected(peek_error(msg::kEofWhileParsingValue));
      case 'n':
      case 't':
      case 'f': {
        ++index_;
        auto ok = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        if (!ok) return ok;
        break;
      }
      case '"': {
        ++index_;
        auto ok = ignore_string();
        if (!ok) return ok;
        break;
      }
      case '[':
      case '{':
        open.push_back(static_cast<char>(c));
        ++index_;
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          auto ok = skip_number();
          if (!ok) return ok;
          break;
        }
        return std::unexpected(peek_error(msg::kExpectedSomeValue));
    }
    // After a value (or just inside a new container): close what ends here.
    bool accept_comma = !opened;
    for (;;) {
      // The outermost value is complete. What follows it, blanks included, stays unread for the
      // caller.
      if (open.empty()) return {};
      const char frame = open.back();
      const int n = skip_whitespace();
      // Just inside a bracket the comma is not taken: in `[,1]` it is left for the value switch,
      // which refuses it.
      if (n == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
        ++index_;
        open.pop_back();
        // The closed container is itself a finished value of its parent, so a comma may follow it
        // even if it was empty, as in `[[],1]`.
        accept_comma = true;
        continue;
      }
      if (n == -1) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
      if (accept_comma) {
        return std::unexpected(peek_error(frame == '[' ? msg::kExpectedListCommaOrEnd
                                                       : msg::kExpectedObjectCommaOrEnd));
      }
      // Reached only right after an opening bracket, with the first element or key still unread.
      break;
    }
    // `open` cannot be empty here, because the loop above returns in that case.
    if (open.back() == '{') {
      const int q = skip_whitespace();
      if (q == -1) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
      if (q != '"') return std::unexpected(peek_error(msg::kKeyMustBeAString));
      ++index_;
      if (auto ok = ignore_string(); !ok) return ok;
      const int colon = skip_whitespace();
      if (colon == -1) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
      if (colon != ':') return std::unexpected(peek_error(msg::kExpectedColon));
      ++index_;
    }
  }
}

// ---------------------------------------------------------------- containers

JsonResult<bool> JsonReader::next_element(bool& first) {
  int c = skip_whitespace();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (c != -1) {
    if (!first) return std::unexpected(peek_error(msg::kExpectedListCommaOrEnd));
    // Cleared as soon as the first element is seen, so the next call insists on a comma before
    // another one.
    first = false;
  } else {
    return std::unexpected(peek_error(msg::kEofWhileParsingList));
  }
  // A `]` without a comma before it has returned above, so this one follows a comma, as in `[1,]`.
  if (c == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c == -1) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  return true;
}

JsonResult<std::optional<std::string_view>> JsonReader::next_key(bool& first) {
  int c = skip_whitespace();
  if (c == '}') return std::nullopt;
  if (c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (c != -1) {
    if (!first) return std::unexpected(peek_error(msg::kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  }
  if (c == '"') {
    ++index_;
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string_view>(*key);
  }
  // Likewise only reachable after a comma: `{}` has already returned with no key.
  if (c == '}') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c == -1) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  return std::unexpected(peek_error(msg::kKeyMustBeAString));
}

JsonResult<void> JsonReader::parse_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    ++index_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  return std::unexpected(peek_error(msg::kExpectedColon));
}

JsonResult<void> JsonReader::end_array() {
  const int c = skip_whitespace();
  if (c == ']') {
    ++index_;
    return {};
  }
  // The comma and blanks are consumed so that the error lands on the surplus element: when one
  // element was wanted, `[1,2]` fails at column 4.
  if (c == ',') {
    ++index_;
    const int next = skip_whitespace();
    return std::unexpected(
        peek_error(next == ']' ? msg::kTrailingComma : msg::kTrailingCharacters));
  }
  if (c == -1) return std::unexpected(peek_error(msg::kEofWhileParsingList));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

JsonResult<void> JsonReader::end_object() {
  const int c = skip_whitespace();
  if (c == '}') {
    ++index_;
    return {};
  }
  // Unlike in `end_array`, the comma stays unread and is itself the byte reported.
  if (c == ',') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c == -1) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

// Runs once a read has failed, so what it consumes matters only for the position `fix` then gives
// the error. If another element follows, that position is behind the comma and its blanks.
void JsonReader::settle_after_array_error() {
  const int c = skip_whitespace();
  if (c == ']') {
    ++index_;
  } else if (c == ',') {
    ++index_;
    skip_whitespace();
  }
}

// A comma is not stepped over here, so the position stays in front of it.
void JsonReader::settle_after_object_error() {
  if (skip_whitespace() == '}') ++index_;
}

JsonResult<void> JsonReader::end_document() {
  if (skip_whitespace() != -1) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return {};
}

// ---------------------------------------------------------------- invalid type

JsonReadError JsonReader::peek_invalid_type(std::string_view expected) {
  // What is consumed decides the position of the final error: after the scalar `true` it is column
  // 4, but for `[1]` the bracket is unread and it is column 0.
  const int c = skip_whitespace();
  std::string found;
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      ++index_;
      auto ok = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      // A malformed literal, string or number is reported as such and takes precedence over the
      // type mismatch.
      if (!ok) return ok.error();
      found = c == 'n' ? std::string(msg::kDescribeNull) : msg::describe_boolean(c == 't');
      break;
    }
    case '"': {
      ++index_;
      auto text = parse_string();
      if (!text) return text.error();
      found = msg::describe_string(*text);
      break;
    }
    case '[':
      found = msg::kDescribeSequence;
      break;
    case '{':
      found = msg::kDescribeMap;
      break;
    default:
      if (c == '-' || is_digit(c)) {
        auto number = parse_number();
        if (!number) return number.error();
        found = number->describe();
        break;
      }
      // The end of the text (-1) also lands here, so a caller that wants the end-of-text message
      // must test for it first, as `any_invalid_type` does.
      return peek_error(msg::kExpectedSomeValue);
  }
  return fix(JsonReadError(msg::invalid_type(found, expected)));
}

JsonReadError JsonReader::any_invalid_type(std::string_view expected) {
  const int c = skip_whitespace();
  if (c == -1) return peek_error(msg::kEofWhileParsingValue);
  if (c != '[' && c != '{') return peek_invalid_type(expected);
  // At the nesting limit the recursion error replaces the type error.
  if (auto depth = enter_nested(); !depth) return depth.error();
  ++index_;
  JsonReadError err(
      msg::invalid_type(c == '[' ? msg::kDescribeSequence : msg::kDescribeMap, expected));
  // Undoes `enter_nested` at once, since the contents are never read.
  leave_nested();
  if (c == '[') {
    settle_after_array_error();
  } else {
    settle_after_object_error();
  }
  // Placed only after settling: `[]` gives column 2, behind the closing bracket, while `[1]` gives
  // column 1.
  return fix(std::move(err));
}

}  // namespace kavo::util
