#include "util/async/blocking.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace kavo::util {
namespace {

// The jobs that a context's coroutines handed off and that have not finished
// yet, wherever they run. A serialiser shared by two contexts (a store used
// from two runtimes) works its queue off on the pool of whichever context
// started draining it, so a job of one context may run on a thread of the
// other, which the first one's pool never joins.
class JobsInFlight {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) none_left_.notify_all();
  }
  void wait_until_none() {
    std::unique_lock lock(mutex_);
    none_left_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  std::size_t count_ = 0;
};

class BlockingPoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  BlockingPool& pool() { return pool_; }
  const std::shared_ptr<JobsInFlight>& in_flight() { return in_flight_; }

 private:
  // Runs before the context's scheduler shuts down, so the jobs' completions
  // can still be queued there (and are then destroyed with it). A job of this
  // context running on another context's thread posts its completion here
  // too: the context must not be gone before it did.
  void shutdown() override {
    pool_.shutdown();
    in_flight_->wait_until_none();
  }

  BlockingPool pool_;
  std::shared_ptr<JobsInFlight> in_flight_ = std::make_shared<JobsInFlight>();
};

using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// Meeting point of the job and the awaiting coroutine: whichever of "job
// finished" and "caller cancelled" comes first resumes the caller.
struct Handoff {
  std::mutex mutex;
  asio::any_io_executor executor;  // the caller's, where it resumes
  std::optional<DoneHandler> handler;

  void finish(boost::system::error_code ec) {
    std::unique_lock lock(mutex);
    if (!handler) return;
    DoneHandler taken = std::move(*handler);
    handler.reset();
    lock.unlock();
    asio::post(executor, [taken = std::move(taken), ec]() mutable { std::move(taken)(ec); });
  }
};

struct CancelHandoff {
  std::weak_ptr<Handoff> handoff;

  void operator()(asio::cancellation_type_t) {
    if (auto shared = handoff.lock()) shared->finish(asio::error::operation_aborted);
  }
};

}  // namespace

BlockingPool& blocking_pool_of(asio::execution_context& context) {
  return asio::use_service<BlockingPoolService>(context).pool();
}

namespace detail {

asio::awaitable<void> run_blocking(SerialExecutor* serial, BlockingJob job, bool first) {
  auto executor = co_await asio::this_coro::executor;
  auto& service =
      asio::use_service<BlockingPoolService>(asio::query(executor, asio::execution::context));
  BlockingPool& pool = service.pool();
  auto initiation = [&pool, in_flight = service.in_flight(), serial, first,
                     job = std::move(job)](auto handler) mutable {
    auto handoff = std::make_shared<Handoff>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    handoff->executor = asio::get_associated_executor(handler);
    handoff->handler.emplace(std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelHandoff>(handoff);
    in_flight->started();
    BlockingJob work = [handoff, in_flight, job = std::move(job)]() mutable {
      job();
      job = nullptr;  // fn's captures go before the caller resumes
      handoff->finish({});
      // The hand-off holds the caller's executor: it goes before the caller's
      // context may, as the last thing this job does there.
      handoff.reset();
      in_flight->finished();
    };
    if (serial && first) {
      serial->submit_first(pool, std::move(work));
    } else if (serial) {
      serial->submit(pool, std::move(work));
    } else if (auto submitted = pool.submit(std::move(work)); !submitted) {
      // No thread to run it: fn and its captures go unrun, and the caller
      // resumes with the start's error rather than waiting for good.
      submitted.error().job = nullptr;
      handoff->finish(boost::system::error_code(submitted.error().error.value(),
                                                boost::system::system_category()));
      in_flight->finished();
    }
  };
  constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(
      std::move(initiation), kToken);
  if (!ec) co_return;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw std::system_error(std::error_code(ec.value(), std::system_category()),
                          "cannot start a thread for blocking work");
}

}  // namespace detail
}  // namespace kavo::util
