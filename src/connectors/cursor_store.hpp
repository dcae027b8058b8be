// The connectors' cursor file `connectors.db` in `.kavo` under the project
// root, whatever file the event log lives in. One connection, shared by every
// started plugin, used under a mutex.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "events/store/store_backend.hpp"
#include "util/sqlite/sqlite.hpp"

namespace kavo::connectors {

namespace asio = boost::asio;

class CursorStoreError {
 public:
  enum class Kind { Connection, Io };

  static CursorStoreError connection(std::string text) {
    return CursorStoreError(Kind::Connection, std::move(text));
  }
  static CursorStoreError io(std::string text) {
    return CursorStoreError(Kind::Io, std::move(text));
  }

  Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const {
    return (kind_ == Kind::Connection ? "cursor store connection: " : "cursor I/O: ") + text_;
  }

 private:
  CursorStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

inline constexpr const char* kCursorFileName = "connectors.db";

class CursorStore {
 public:
  explicit CursorStore(util::sqlite::Connection connection)
      : shared_(std::make_shared<Shared>(std::move(connection))) {}

  // Runs `use` with the connection while holding the store's mutex. Blocks:
  // call it on the blocking pool.
  template <typename F>
  decltype(auto) with_connection(F&& use) {
    std::lock_guard lock(shared_->mutex);
    return std::forward<F>(use)(shared_->connection);
  }

  // The stored cursor of `name` (compared byte for byte), none when no row
  // has that name. Runs on the blocking pool; no runtime worker waits.
  [[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, CursorStoreError>> get(
      std::string name);
  // Inserts the row or replaces its cursor and its time of writing.
  [[nodiscard]] asio::awaitable<std::expected<void, CursorStoreError>> set(std::string name,
                                                                           std::string cursor);

 private:
  // Shared with the blocking jobs of calls in progress, so a call whose
  // caller went away still finds its connection.
  struct Shared {
    explicit Shared(util::sqlite::Connection c) : connection(std::move(c)) {}
    std::mutex mutex;
    util::sqlite::Connection connection;
  };
  std::shared_ptr<Shared> shared_;
};

using CursorStorePtr = std::shared_ptr<CursorStore>;

// Opens (creating when missing) the cursor file and its table. `backend` is
// the project's event store backend: a Postgres one has no cursor file here.
[[nodiscard]] std::expected<CursorStorePtr, CursorStoreError> open_cursor_store(
    const std::filesystem::path& project_root, const events::store::StoreBackend& backend);

}  // namespace kavo::connectors
