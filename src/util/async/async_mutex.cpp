#include "util/async/async_mutex.hpp"

#include <boost/system/system_error.hpp>

namespace kavo::util {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::uint64_t ticket;
  {
    std::lock_guard lock(waiters_.mutex());
    ticket = next_++;
    // Free and nobody waiting: taken at once, without a trip through the executor.
    if (serving_ == ticket) co_return Guard(this);
  }
  try {
    // A wake is for every waiter; only the one whose turn it is goes on.
    for (;;) {
      co_await waiters_.wait([this, ticket] { return serving_ == ticket; });
      std::lock_guard lock(waiters_.mutex());
      if (serving_ == ticket) break;
    }
  } catch (...) {
    abandon(ticket);
    throw;
  }
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(waiters_.mutex());
  if (serving_ != next_) return Guard();
  ++next_;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(waiters_.mutex());
  ++serving_;
  skip_abandoned_locked();
  waiters_.wake_all_locked();
}

void AsyncMutex::abandon(std::uint64_t ticket) {
  std::lock_guard lock(waiters_.mutex());
  if (ticket == serving_) {
    // The mutex reached this locker just as it was cancelled.
    ++serving_;
    skip_abandoned_locked();
    waiters_.wake_all_locked();
    return;
  }
  abandoned_.insert(ticket);
}

void AsyncMutex::skip_abandoned_locked() {
  while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
    abandoned_.erase(abandoned_.begin());
    ++serving_;
  }
}

void KeyedAsyncMutex::Guard::release() {
  inner_.unlock();
  entry_.reset();
  if (auto* owner = std::exchange(owner_, nullptr)) owner->leave(key_);
}

std::shared_ptr<KeyedEntry> KeyedAsyncMutex::enter(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[key];
  if (!entry) entry = std::make_shared<KeyedEntry>();
  ++entry->users;
  return entry;
}

void KeyedAsyncMutex::leave(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  if (--found->second->users == 0) entries_.erase(found);
}

asio::awaitable<KeyedAsyncMutex::Guard> KeyedAsyncMutex::lock(std::string key) {
  auto entry = enter(key);
  Guard guard;
  guard.owner_ = this;
  guard.key_ = std::move(key);
  guard.entry_ = entry;
  // A cancelled wait unwinds `guard`, which leaves the entry again.
  guard.inner_ = co_await entry->mutex.lock();
  co_return guard;
}

std::size_t KeyedAsyncMutex::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kavo::util
