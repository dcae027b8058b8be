#include "util/id/uuid_parse.hpp"

#include <array>
#include <cstddef>

namespace kavo::util {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

// The value of each byte as a hex digit, -1 for bytes that are none.
constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    table[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<signed char>(c - 'a' + 10);
  }
  return table;
}();

int hex_value(unsigned char c) {
  return kHexValues[c];
}

// Reads the 16 bytes from 32 hex digits; `hyphenated` text (36 bytes) must hold
// its hyphens at 8, 13, 18 and 23 and hex digits everywhere else. The digits are
// read in place: ids are read for every stored event, so no copy is made.
bool read_hex(std::string_view text, bool hyphenated, Uuid& out) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[at] != '-') return false;
      ++at;
    }
    const int hi = hex_value(static_cast<unsigned char>(text[at]));
    const int lo = hex_value(static_cast<unsigned char>(text[at + 1]));
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return true;
}

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Works out why the text is no UUID: the first character that cannot appear, else
// a wrong count of hyphen-separated groups, else the first group of wrong length.
std::string failure_reason(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with(kUrnPrefix)) {
    body = input.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> group_ends{};
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    const std::size_t len = std::min(utf8_length(c), body.size() - i);
    if (len > 1 || (c != '-' && hex_value(c) < 0)) {
      return "invalid character: found `" + std::string(body.substr(i, len)) + "` at " +
             std::to_string(i + offset + 1);
    }
    if (c == '-') {
      if (hyphens < 4) group_ends[hyphens] = i;
      ++hyphens;
    }
    i += len;
  }
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(input.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::array<std::size_t, 5> kGroupStarts = {0, 9, 14, 19, 24};
  constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    if (group_ends[g] != kGroupStarts[g + 1] - 1) {
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kGroupLengths[g]) + ", found " +
             std::to_string(group_ends[g] - kGroupStarts[g]);
    }
  }
  return "invalid group length in group 4: expected 12, found " +
         std::to_string(body.size() - kGroupStarts[4]);
}

}  // namespace

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  Uuid id;
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = read_hex(text, false, id);
      break;
    case 36:
      ok = read_hex(text, true, id);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && read_hex(text.substr(1, 36), true, id);
      break;
    case 45:
      ok = text.starts_with(kUrnPrefix) && read_hex(text.substr(9), true, id);
      break;
    default:
      break;
  }
  if (ok) return id;
  return std::unexpected(failure_reason(text));
}

}  // namespace kavo::util
