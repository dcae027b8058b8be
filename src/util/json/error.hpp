// The one error of every JSON reading: a message and, once known, the 1-based line
// and the column (bytes consumed on that line) at which reading stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

namespace kavo::util {

struct JsonPosition {
  std::size_t line = 0;  // 0: not placed yet
  std::size_t column = 0;

  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

class JsonReadError {
 public:
  // An error raised where the text position is not at hand (reading a parsed
  // value, or a record rule checked after its value was read); the enclosing
  // reader places it.
  explicit JsonReadError(std::string message) : message_(std::move(message)) {}
  JsonReadError(std::string message, JsonPosition at)
      : message_(std::move(message)), position_(at) {}

  const std::string& message() const { return message_; }
  JsonPosition position() const { return position_; }
  bool placed() const { return position_.line != 0; }
  std::size_t line() const { return position_.line; }
  std::size_t column() const { return position_.column; }

  // Places an error that has no position yet; a placed error keeps its own.
  JsonReadError& place(JsonPosition at) {
    if (!placed()) position_ = at;
    return *this;
  }

  // "{message} at line {line} column {column}", or the message alone while unplaced.
  std::string display() const;

 private:
  std::string message_;
  JsonPosition position_;
};

template <typename T>
using JsonResult = std::expected<T, JsonReadError>;

}  // namespace kavo::util
