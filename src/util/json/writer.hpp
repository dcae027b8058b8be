// Compact JSON text writer: one pass, straight into one growable buffer, members
// in the order the caller writes them. Strings are written as UTF-8 with only the
// quotation mark, the backslash and the bytes below 0x20 escaped; invalid UTF-8 in
// a string or key becomes U+FFFD so that the text can always be read back.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::util {

// Appends `text` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view text);

// How many bytes append_json_string adds for `text`, worked out without
// building the string (for callers that bound what they write).
[[nodiscard]] std::size_t json_string_size(std::string_view text);

class JsonWriter {
 public:
  // Records and events start at 128 bytes, which holds most of them without regrowth.
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  // Writes an object member's name and the colon; the value follows.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& number(T value) {
    if constexpr (std::is_signed_v<T>)
      return signed_number(static_cast<std::int64_t>(value));
    else
      return unsigned_number(static_cast<std::uint64_t>(value));
  }

  JsonWriter& optional_string(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
  }
  template <std::integral T>
  JsonWriter& optional_number(const std::optional<T>& value) {
    return value ? number(*value) : null();
  }

  // Writes a string whose characters `append(std::string&)` puts straight into the
  // buffer, for texts that never need escaping (ids, times): no temporary string.
  template <typename Append>
  JsonWriter& plain_string(Append&& append) {
    separate();
    out_.push_back('"');
    append(out_);
    out_.push_back('"');
    need_comma_ = true;
    return *this;
  }

  // Writes an already complete JSON value as it is (the caller vouches for it).
  JsonWriter& raw(std::string_view json);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }
  std::string take() & { return std::move(out_); }

 private:
  JsonWriter& signed_number(std::int64_t value);
  JsonWriter& unsigned_number(std::uint64_t value);
  void separate() {
    if (need_comma_) out_.push_back(',');
  }

  std::string out_;
  // A value (or a closed container) was just written, so the next item needs a comma.
  // A single flag is enough: after a key or an opening bracket no comma is due.
  bool need_comma_ = false;
};

}  // namespace kavo::util
