/*
 * Runs an endless loop of one poll pass and one race; a successful poll is the only normal way
 * out.
 */
#include "cli/observe/wait_any.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kavo::cli::observe {

boost::asio::awaitable<std::size_t> wait_any(std::array<WaitSource, 4>& sources,
                                             std::minstd_rand& random) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    const std::size_t first = std::uniform_int_distribution<std::size_t>(0, 3)(random);
    for (std::size_t k = 0; k < 4; ++k) {
      // Starting at 2 the order is 2, 3, 0, 1, so the wrap still reaches every source.
      const std::size_t index = (first + k) % 4;
      if (sources[index].poll()) co_return index;
    }
    (void)co_await (sources[0].wait_ready() || sources[1].wait_ready() || sources[2].wait_ready() ||
                    sources[3].wait_ready());
  }
}

}  // namespace kavo::cli::observe
