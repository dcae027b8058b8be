// Waiting for a while unless the shutdown signal comes first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "util/cancellation/cancellation_token.hpp"

namespace kavo::connectors {

// True when the whole duration passed; false as soon as `shutdown` is
// cancelled (at once when it already is).
[[nodiscard]] boost::asio::awaitable<bool> sleep_unless_cancelled(
    std::chrono::steady_clock::duration duration, const util::CancellationToken& shutdown);

}  // namespace kavo::connectors
