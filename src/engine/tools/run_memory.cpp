/*
 * Keeps a run's keys and values in a map behind a reader-writer lock. Recording an event and
 * storing its entry are separate steps: record leaves the map alone, and the sequence it returns
 * reaches an entry only through put.
 */
#include "engine/tools/run_memory.hpp"

#include <mutex>

namespace kavo::engine::tools {

std::shared_ptr<RunMemory> RunMemory::create(events::EventBusPtr bus, events::RunWritesPtr writes) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<RunMemory>(new RunMemory(std::move(bus), std::move(writes)));
}

boost::asio::awaitable<std::expected<std::uint64_t, events::store::StoreError>> RunMemory::record(
    events::Event event) const {
  if (writes_) co_return co_await writes_->publish_recorded(bus_, std::move(event));
  co_return co_await bus_->publish(std::move(event));
}

std::optional<MemoryEntry> RunMemory::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // Copied while the lock is held, so a later put cannot change what the caller reads.
  return found->second;
}

void RunMemory::put(const std::string& key, MemoryEntry entry) {
  std::unique_lock lock(mutex_);
  entries_[key] = std::move(entry);
}

std::vector<std::pair<std::string, std::string>> RunMemory::entries() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.emplace_back(key, entry.value);
  return out;
}

}  // namespace kavo::engine::tools
