#include "util/async/blocking_pool.hpp"

#include <utility>

#include "util/thread/thread_start.hpp"

namespace kavo::util {

namespace {

void run_job(BlockingJob& job) {
  try {
    job();
  } catch (...) {
    // A job that throws has no caller left to tell; blocking() catches its own.
  }
  job = nullptr;  // the job's captures go before the thread looks for more work
}

}  // namespace

namespace {

BlockingPoolLimits at_least_one_thread(BlockingPoolLimits limits) {
  if (limits.max_threads == 0) limits.max_threads = 1;
  return limits;
}

}  // namespace

BlockingPool::BlockingPool(BlockingPoolLimits limits) : limits_(at_least_one_thread(limits)) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

std::expected<void, RefusedJob> BlockingPool::submit(BlockingJob job) {
  join_retired();
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    run_job(job);
    return {};
  }
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    job_ready_.notify_one();
    return {};
  }
  if (threads_.size() < limits_.max_threads) {
    auto thread = start_thread([this] { work(); });
    if (thread) {
      auto id = thread->get_id();
      threads_.emplace(id, std::move(*thread));
      return {};
    }
    // A live thread takes the job once it is free, and never retires while
    // one waits. Without one, nothing ever would: the job goes back, and it
    // is the only one queued, since threads leave only an empty queue.
    if (threads_.empty()) {
      RefusedJob refused{std::move(jobs_.back()), thread.error()};
      jobs_.pop_back();
      return std::unexpected(std::move(refused));
    }
  }
  if (idle_ > 0) job_ready_.notify_one();
  return {};
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      auto status = job_ready_.wait_for(lock, limits_.keep_alive);
      --idle_;
      if (status == std::cv_status::timeout && jobs_.empty() && !stopping_) {
        // Retire: the thread hands its own handle over to be joined later.
        auto self = threads_.find(std::this_thread::get_id());
        retired_.push_back(std::move(self->second));
        threads_.erase(self);
        return;
      }
    }
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    BlockingJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
}

void BlockingPool::join_retired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  for (auto& thread : retired) thread.join();
}

void BlockingPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_all();
  for (;;) {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> retired;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      retired.swap(retired_);
    }
    if (threads.empty() && retired.empty()) break;
    for (auto& [id, thread] : threads) thread.join();
    for (auto& thread : retired) thread.join();
  }
  // Jobs queued while no thread was left (submitted before the flag was seen).
  std::deque<BlockingJob> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(jobs_);
  }
  for (auto& job : left) run_job(job);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

struct SerialExecutor::State {
  std::mutex mutex;
  std::deque<BlockingJob> jobs;
  std::size_t first = 0;  // jobs at the front queued by submit_first
  bool draining = false;
};

SerialExecutor::SerialExecutor() : state_(std::make_shared<State>()) {}

void SerialExecutor::submit(BlockingPool& pool, BlockingJob job) {
  enqueue(pool, std::move(job), false);
}

void SerialExecutor::submit_first(BlockingPool& pool, BlockingJob job) {
  enqueue(pool, std::move(job), true);
}

void SerialExecutor::enqueue(BlockingPool& pool, BlockingJob job, bool first) {
  {
    std::lock_guard lock(state_->mutex);
    if (first) {
      const auto at = static_cast<std::ptrdiff_t>(state_->first++);
      state_->jobs.insert(state_->jobs.begin() + at, std::move(job));
    } else {
      state_->jobs.push_back(std::move(job));
    }
    if (state_->draining) return;
    state_->draining = true;
  }
  auto submitted = pool.submit([state = state_] { drain(*state); });
  // No thread of the pool to drain the queue: it is drained here, so that no
  // job is lost or left waiting for a thread that never comes.
  if (!submitted) drain(*state_);
}

void SerialExecutor::drain(State& state) {
  std::unique_lock lock(state.mutex);
  while (!state.jobs.empty()) {
    BlockingJob next = std::move(state.jobs.front());
    state.jobs.pop_front();
    if (state.first > 0) --state.first;
    lock.unlock();
    run_job(next);
    lock.lock();
  }
  state.draining = false;
}

}  // namespace kavo::util
