// An elastic pool of threads for work that blocks: SQLite calls, curl
// transfers, Python calls, terminal prompts. A thread is added whenever a job
// arrives and no thread is idle, up to a limit (512 by default), and a thread
// that has been idle for the keep-alive time retires. Long waits therefore
// never starve other blocking work, as a fixed pool would. A thread that
// cannot be started (the limit on processes counts threads) costs the job a
// wait for a live thread of the pool; with none live the job is refused.
//
// SerialExecutor runs its jobs one at a time, in submission order, on the
// threads of a pool: the store keeps one per SQLite connection. A job that
// must not wait behind the others (a stop's record, written while a killed
// process's grace runs) goes ahead of every job not yet begun. Its jobs are
// never refused: with no pool thread to drain them they run on the thread that
// queued them, since a store write lost there would lose the record of the
// very failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kavo::util {

using BlockingJob = std::move_only_function<void()>;

// A job the pool could not take: no thread could be started and none is live.
struct RefusedJob {
  BlockingJob job;  // unrun
  std::error_code error;
};

struct BlockingPoolLimits {
  std::size_t max_threads = 512;
  std::chrono::milliseconds keep_alive{10'000};
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolLimits limits = {});
  // Runs every job already submitted, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; starts a thread when none is idle and the limit allows.
  // When that start fails the job waits for a live thread of the pool; with
  // none live it is handed back unrun, with the start's error. A job
  // submitted after shutdown() runs on the calling thread. Exceptions that
  // escape a job are dropped: callers that care catch them in the job.
  [[nodiscard]] std::expected<void, RefusedJob> submit(BlockingJob job);

  // Stops taking new threads, runs what is queued and joins every thread.
  void shutdown();

  // Live threads, busy or idle.
  std::size_t thread_count() const;
  // Jobs waiting for a thread.
  std::size_t queued() const;

 private:
  void work();
  void join_retired();

  const BlockingPoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable job_ready_;
  std::deque<BlockingJob> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;
};

class SerialExecutor {
 public:
  SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues the job behind every job submitted before it; the queue is worked
  // off on one thread of `pool` at a time. Jobs outlive this object.
  void submit(BlockingPool& pool, BlockingJob job);
  // Queues the job ahead of every job not yet begun (behind the one running
  // and behind earlier jobs submitted this way).
  void submit_first(BlockingPool& pool, BlockingJob job);

 private:
  void enqueue(BlockingPool& pool, BlockingJob job, bool first);

  struct State;
  static void drain(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace kavo::util
