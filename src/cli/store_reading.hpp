// The preamble of the commands that only read the event log: find the
// project's log, refuse a missing file (never creating one), build the
// command's runtime and open the store, then hand it to the command's body
// with standard output as its sink.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>

#include "cli/text_sink.hpp"
#include "events/store/event_store.hpp"

namespace kavo::cli {

using StoreReadingBody =
    std::function<boost::asio::awaitable<CommandResult>(events::store::EventStorePtr, WriteText)>;

// `dir` is the command's --dir. Every error text is made safe for a terminal:
// it can quote stream ids and stored hashes.
[[nodiscard]] CommandResult read_project_store(const std::optional<std::filesystem::path>& dir,
                                               StoreReadingBody body);

}  // namespace kavo::cli
