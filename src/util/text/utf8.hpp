// UTF-8 validation and repair for text that arrives from outside (files, tool
// output, HTTP bodies, the environment) and may hold invalid byte sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavo::util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length of the well-formed sequence whose lead byte is at `pos`, or 0 when the
// bytes there are ill-formed (an ASCII byte is a sequence of length 1).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Returns the text with each maximal ill-formed subsequence replaced by U+FFFD,
// the practice Unicode recommends (and most decoders follow).
std::string sanitize_utf8(std::string_view text);

// Appends the sanitised form of `text` to `out`; copies valid runs in one piece.
void append_sanitized_utf8(std::string& out, std::string_view text);

// Appends the UTF-8 encoding of a scalar value (callers pass valid scalars only).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kavo::util
