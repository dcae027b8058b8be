// The key-value memory of one pipeline run: empty at the start of every run,
// written by write_memory (each write also recorded as MemoryWritten on the
// run's stream), read by read_memory and shown to the model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/bus.hpp"
#include "util/async/async_mutex.hpp"

namespace kavo::engine::tools {

struct MemoryEntry {
  std::string value;
  // The sequence of the MemoryWritten event that stored the value.
  std::uint64_t sequence = 0;
  bool operator==(const MemoryEntry&) const = default;
};

class RunMemory {
 public:
  [[nodiscard]] static std::shared_ptr<RunMemory> create(events::EventBusPtr bus);

  const events::EventBusPtr& bus() const { return bus_; }

  [[nodiscard]] std::optional<MemoryEntry> get(const std::string& key) const;
  void put(const std::string& key, MemoryEntry entry);
  // Every key with its value, in key order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> entries() const;

  // One lock per key, held by a write from reading the previous entry until
  // the new one is stored, so that writes of one key are stored in the order
  // their events were recorded.
  util::KeyedAsyncMutex& key_locks() { return key_locks_; }

 private:
  explicit RunMemory(events::EventBusPtr bus) : bus_(std::move(bus)) {}

  const events::EventBusPtr bus_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, MemoryEntry> entries_;
  util::KeyedAsyncMutex key_locks_;
};

using RunMemoryPtr = std::shared_ptr<RunMemory>;

}  // namespace kavo::engine::tools
