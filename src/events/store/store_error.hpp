// The one error type of the event store: every operation and every open reports
// either a connection-level failure (SQLite, the blocking task, a refused
// backend, a chain that does not verify) or a failure to write or read event JSON.
#pragma once

#include <string>
#include <utility>

namespace kavo::events::store {

class StoreError {
 public:
  enum class Kind { Connection, Serialization };

  [[nodiscard]] static StoreError connection(std::string text) {
    return StoreError(Kind::Connection, std::move(text));
  }
  [[nodiscard]] static StoreError serialization(std::string text) {
    return StoreError(Kind::Serialization, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The held text, without the variant's prefix.
  const std::string& text() const { return text_; }
  // "connection error: {}" or "serialization error: {}".
  std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace kavo::events::store
