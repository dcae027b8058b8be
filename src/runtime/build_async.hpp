// The asynchronous runtime build. RuntimeBuilder::build_async calls it with the
// fixed limit; tests shorten the limit through this form.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "runtime/runtime.hpp"

namespace kavo::runtime {

// `join_limit` bounds the wait for each connector stopped because the
// `outputs:` section then failed to build.
[[nodiscard]] boost::asio::awaitable<std::expected<Runtime, std::string>> build_runtime_async(
    RuntimeBuilder builder, std::chrono::steady_clock::duration join_limit);

}  // namespace kavo::runtime
