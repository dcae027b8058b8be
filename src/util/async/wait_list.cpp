#include "util/async/wait_list.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <list>
#include <utility>
#include <vector>

namespace kavo::util::detail {
namespace {

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// A suspended coroutine: its completion handler and the executor it resumes on.
struct Resumption {
  asio::any_io_executor executor;
  WakeHandler handler;
};

template <typename Handler>
Resumption make_resumption(Handler&& handler) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  return Resumption{std::move(executor), WakeHandler(std::forward<Handler>(handler))};
}

void resume(Resumption resumption, boost::system::error_code ec) {
  // Posting (never invoking inline) keeps the waiter's resumption on its own
  // executor and outside the owner's mutex.
  asio::post(resumption.executor,
             [handler = std::move(resumption.handler), ec]() mutable { std::move(handler)(ec); });
}

struct Waiter {
  Resumption resumption;
  bool pending = true;
};

}  // namespace

struct WaitList::Impl {
  mutable std::mutex mutex;
  std::condition_variable blocked_wake;
  std::size_t blocked = 0;
  std::list<std::shared_ptr<Waiter>> waiters;
};

namespace {

// Knows every coroutine suspended in a WaitList on one execution context, so
// that destroying the context also destroys them, as it does its own pending
// operations. A waiter left behind would otherwise outlive the context and
// touch it when woken or destroyed later.
class WaiterRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<WaitList::Impl>& list, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= prune_at_) {
      std::erase_if(entries_, [](const Entry& entry) { return entry.waiter.expired(); });
      prune_at_ = std::max<std::size_t>(64, entries_.size() * 2);
    }
    entries_.push_back(Entry{list, waiter});
  }

 private:
  struct Entry {
    std::weak_ptr<WaitList::Impl> list;
    std::weak_ptr<Waiter> waiter;
  };

  void shutdown() override {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(entries_);
    }
    std::vector<Resumption> doomed;
    for (auto& entry : entries) {
      auto list = entry.list.lock();
      auto waiter = entry.waiter.lock();
      if (!list || !waiter) continue;
      std::lock_guard lock(list->mutex);
      if (!waiter->pending) continue;
      waiter->pending = false;
      list->waiters.remove(waiter);
      doomed.push_back(std::move(waiter->resumption));
    }
    // Destroyed outside every lock: a coroutine frame going away may release
    // queues and signals, and wake or destroy other waiters.
    doomed.clear();
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::size_t prune_at_ = 64;
};

// Installed in the awaiting coroutine's cancellation slot: completes the wait
// with operation_aborted unless a wake got there first.
struct CancelWait {
  std::weak_ptr<WaitList::Impl> list;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type_t) {
    auto impl = list.lock();
    auto entry = waiter.lock();
    if (!impl || !entry) return;
    std::unique_lock lock(impl->mutex);
    if (!entry->pending) return;
    entry->pending = false;
    impl->waiters.remove(entry);
    Resumption resumption = std::move(entry->resumption);
    lock.unlock();
    resume(std::move(resumption), asio::error::operation_aborted);
  }
};

}  // namespace

WaitList::WaitList() : impl_(std::make_shared<Impl>()) {}

WaitList::~WaitList() = default;

std::mutex& WaitList::mutex() const {
  return impl_->mutex;
}

void WaitList::wake_all_locked() {
  auto waiters = std::exchange(impl_->waiters, {});
  for (auto& entry : waiters) {
    entry->pending = false;
    resume(std::move(entry->resumption), {});
  }
  if (impl_->blocked > 0) impl_->blocked_wake.notify_all();
}

asio::awaitable<void> WaitList::wait(std::function<bool()> ready) const {
  auto initiation = [impl = impl_, ready = std::move(ready)](auto handler) {
    std::unique_lock lock(impl->mutex);
    if (ready()) {
      lock.unlock();
      resume(make_resumption(std::move(handler)), {});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto entry = std::make_shared<Waiter>(Waiter{make_resumption(std::move(handler))});
    impl->waiters.push_back(entry);
    asio::use_service<WaiterRegistry>(
        asio::query(entry->resumption.executor, asio::execution::context))
        .add(impl, entry);
    // The slot belongs to the awaiting coroutine and is only touched from its
    // executor; this initiation runs there.
    if (slot.is_connected()) slot.template emplace<CancelWait>(impl, entry);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
  // A wake may have been posted before a cancellation arrived; the cancelled
  // side must not go on to take anything, or a race's loser could swallow it.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<bool> WaitList::wait_for(std::function<bool()> ready,
                                         std::chrono::steady_clock::duration timeout) const {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto winner = co_await (wait(std::move(ready)) || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

bool WaitList::wait_blocking_until(std::unique_lock<std::mutex>& lock,
                                   const std::function<bool()>& ready,
                                   std::chrono::steady_clock::time_point deadline) const {
  ++impl_->blocked;
  bool result = impl_->blocked_wake.wait_until(lock, deadline, ready);
  --impl_->blocked;
  return result;
}

}  // namespace kavo::util::detail
