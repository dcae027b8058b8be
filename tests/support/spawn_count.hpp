// Counts the processes this process starts while it lives, and refuses each
// while `refuse` is set, as the limit on processes would; restores the
// system's starts when it goes.
#pragma once

#include <atomic>
#include <expected>
#include <system_error>

#include "util/process/child_process.hpp"

namespace kavo::testing {

class SpawnCount {
 public:
  explicit SpawnCount(bool refuse = false) {
    count_ = 0;
    refuse_ = refuse;
    before_ = util::check_spawns_with(
        [](const util::SpawnOptions&) -> std::expected<void, std::error_code> {
          ++count_;
          if (refuse_)
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
          return {};
        });
  }
  ~SpawnCount() { util::check_spawns_with(before_); }
  SpawnCount(const SpawnCount&) = delete;
  SpawnCount& operator=(const SpawnCount&) = delete;
  int count() const { return count_; }

 private:
  static inline std::atomic<int> count_{0};
  static inline std::atomic<bool> refuse_{false};
  util::SpawnCheck before_ = nullptr;
};

}  // namespace kavo::testing
