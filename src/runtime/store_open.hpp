// Opening the project's event store for a runtime build: the `store:` setting
// resolved against the project root, the SQLite file's directory made when
// missing, then the store opened. Each failure is the build's error text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

#include "config/loader.hpp"
#include "events/store/event_store.hpp"

namespace kavo::runtime {

// The synchronous build's open; a Postgres backend is refused (it needs the async open).
[[nodiscard]] std::expected<events::store::EventStorePtr, std::string> open_project_store(
    const config::LoadedProject& project, const std::filesystem::path& root);

// The asynchronous build's open; the Postgres backend goes to the opener, which refuses it.
[[nodiscard]] boost::asio::awaitable<std::expected<events::store::EventStorePtr, std::string>>
open_project_store_async(const config::LoadedProject& project, const std::filesystem::path& root);

}  // namespace kavo::runtime
