// The loop's wait over its four sources (input, refresh tick, fork outcome,
// progress tick). Each source can be polled (it takes what is ready and keeps
// it for the caller) and waited for (it returns once something is ready,
// taking nothing). A wait polls every source once, starting at a random one so
// that none is favoured; when none is ready it races the four readiness waits
// and polls again. A lost race therefore loses nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <random>

namespace kavo::cli::observe {

struct WaitSource {
  std::function<bool()> poll;                                // true: took an item
  std::function<boost::asio::awaitable<void>()> wait_ready;  // takes nothing
};

// The index of the source that yielded an item.
[[nodiscard]] boost::asio::awaitable<std::size_t> wait_any(std::array<WaitSource, 4>& sources,
                                                           std::minstd_rand& random);

}  // namespace kavo::cli::observe
