// A mutex for coroutines, handed over in the order the lockers arrived
// (first come, first served). Holding it across co_await is what it is for:
// a waiting locker suspends instead of blocking its thread.
//
// KeyedAsyncMutex is one such mutex per key, made on the first lock of a key
// and dropped when its last holder or waiter leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "util/async/wait_list.hpp"

namespace kavo::util {

struct KeyedEntry;

class AsyncMutex {
 public:
  // Unlocks the mutex when dropped (unless moved from).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex. A locker cancelled while it waits throws
  // operation_aborted and gives up its place; those behind it move up. The
  // mutex must outlive the guard.
  [[nodiscard]] asio::awaitable<Guard> lock();

  // The mutex at once, or an empty guard when it is held or others wait.
  [[nodiscard]] Guard try_lock();

 private:
  void unlock();
  // Gives up `ticket`: passes the mutex on when the ticket holds it, and
  // otherwise marks it to be skipped when its turn comes.
  void abandon(std::uint64_t ticket);
  // Moves `serving_` past abandoned tickets; the caller holds the list's mutex.
  void skip_abandoned_locked();

  detail::WaitList waiters_;
  // The ticket that may hold the mutex, and the next ticket to hand out.
  std::uint64_t serving_ = 0;
  std::uint64_t next_ = 0;
  std::set<std::uint64_t> abandoned_;
};

class KeyedAsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          key_(std::move(other.key_)),
          entry_(std::move(other.entry_)),
          inner_(std::move(other.inner_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        key_ = std::move(other.key_);
        inner_ = std::move(other.inner_);
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    ~Guard() { release(); }

    bool owns_lock() const { return inner_.owns_lock(); }

   private:
    friend class KeyedAsyncMutex;
    void release();

    KeyedAsyncMutex* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<KeyedEntry> entry_;
    AsyncMutex::Guard inner_;
  };

  KeyedAsyncMutex() = default;
  KeyedAsyncMutex(const KeyedAsyncMutex&) = delete;
  KeyedAsyncMutex& operator=(const KeyedAsyncMutex&) = delete;

  // Waits for the mutex of `key`; FIFO among the lockers of one key, and
  // lockers of different keys never wait for each other. The keyed mutex must
  // outlive the guard.
  [[nodiscard]] asio::awaitable<Guard> lock(std::string key);

  // Keys that have a holder or a waiter.
  std::size_t size() const;

 private:
  std::shared_ptr<KeyedEntry> enter(const std::string& key);
  void leave(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KeyedEntry>> entries_;
};

struct KeyedEntry {
  AsyncMutex mutex;
  // Holders and waiters; the entry leaves the map when this reaches zero.
  std::size_t users = 0;
};

}  // namespace kavo::util
