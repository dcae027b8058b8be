/*
 * Splits, recases and escapes text for templates, working on bytes except where code points are
 * asked for. Each escaper is paired with a function that computes the length of its result, so a
 * caller can check a size before building the text. The two halves of a pair must change together,
 * or the computed size no longer matches what is written.
 */
#include "util/template/template_text.hpp"

#include "util/text/utf8.hpp"

namespace kavo::util::template_impl {

// The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> code_points(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(text, i);
    // A length of 0 would leave i in place and loop forever, so the byte is taken alone.
    if (n == 0) n = 1;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::size_t html_escaped_size(std::string_view text) {
  std::size_t size = 0;
  for (char c : text) {
    switch (c) {
      case '&':
      case '"':
      case '\'':
        // The sizes are those of the replacements in html_escape: a<b grows from 3 bytes to 6.
        size += 5;
        break;
      case '<':
      case '>':
        size += 4;
        break;
      default:
        size += 1;
    }
  }
  return size;
}

namespace {

bool url_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::size_t percent_encoded_size(std::string_view text) {
  std::size_t size = 0;
  for (unsigned char c : text) size += url_plain(c) ? 1 : 3;
  return size;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: with a signed char, 0xE9 would be negative and c >> 4 would index
  // before kHex. As written it gives %E9.
  for (unsigned char c : text) {
    if (url_plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace kavo::util::template_impl
