// The `observe` command's body: start-up (the store, the first loads, then
// the terminal), the loop that draws and reacts to keys, the two timers and
// fork outcomes, and the way back to a normal terminal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/observe/app.hpp"
#include "cli/observe/keys.hpp"
#include "events/store/store_backend.hpp"

namespace kavo::cli::observe {

// Success, or the error text the command prints after the terminal is back.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> observe_main(
    events::store::StoreBackend backend, std::filesystem::path project_dir,
    std::optional<std::string> run);

// A key without a popup, as the focused pane gives it meaning. `R` opens the
// popup; loads are awaited here and their error text ends the browser.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> handle_key(ObserveApp& app,
                                                                                  const Key& key);

}  // namespace kavo::cli::observe
