/*
 * Builds JSON text by appending to one string, with a single flag deciding where commas go. A
 * method that starts an item first writes the comma that is due, then leaves the flag set after a
 * finished value or clear after a key or an opening bracket. Keys and strings share one escaping
 * routine, and a size routine repeats its walk without writing, so the two must change together.
 * Nothing checks the structure: the caller pairs the begin and end calls and gives each key one
 * value.
 */
#include "util/json/writer.hpp"

#include <charconv>

#include "util/text/utf8.hpp"

namespace kavo::util {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c) {
  out.push_back('\\');
  switch (c) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case 0x08:
      out.push_back('b');
      break;
    case 0x09:
      out.push_back('t');
      break;
    case 0x0A:
      out.push_back('n');
      break;
    case 0x0C:
      out.push_back('f');
      break;
    case 0x0D:
      out.push_back('r');
      break;
    default:
      // Control bytes without a short form take six characters: 0x1F gives "u00", then '1' from
      // the high half and 'f' from the low half.
      out.append("u00");
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0x0F]);
  }
}

// Appends the text escaped, in one pass over it. Runs that need nothing are copied
// whole; at the first ill-formed sequence the rest goes through the sanitiser,
// which is rare enough not to be worth a second code path.
void append_escaped(std::string& out, std::string_view text) {
  // First byte not yet copied to the output; plain bytes and well-formed sequences just lengthen
  // the run.
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        out.append(text.substr(run_start, i - run_start));
        // The recursion ends because the sanitised text holds no ill-formed sequence to bring it
        // back here.
        append_escaped(out, sanitize_utf8(text.substr(i)));
        return;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.substr(run_start, i - run_start));
    append_escape(out, c);
    run_start = ++i;
  }
  out.append(text.substr(run_start));
}

// The bytes append_escaped writes for `text`, by the same walk.
std::size_t escaped_size(std::string_view text) {
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) return size + escaped_size(sanitize_utf8(text.substr(i)));
      size += len;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      size += 1;
    } else {
      // Must list the same bytes as the short cases of append_escape. A text of 'a', a newline and
      // 0x01 counts 1 + 2 + 6 = 9.
      const bool short_form =
          c == '"' || c == '\\' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
      size += short_form ? 2 : 6;
    }
    ++i;
  }
  return size;
}

}  // namespace

std::size_t json_string_size(std::string_view text) {
  return escaped_size(text) + 2;
}

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // Whatever the container held, its parent now has a finished item, so even an empty one sets the
  // flag: [[],1].
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::signed_number(std::int64_t value) {
  separate();
  // The longest value, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room and its error code is not looked at.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(std::uint64_t value) {
  separate();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  need_comma_ = true;
  return *this;
}

}  // namespace kavo::util
