#include "approval/approval_channel.hpp"

namespace kavo::approval {

boost::asio::awaitable<void> RunningChannel::shutdown() && {
  // All tasks are told first, so none waits for another's end before its own.
  for (auto& task : tasks) task.stop->set();
  for (auto& task : tasks) co_await task.handle.join();
}

}  // namespace kavo::approval
