// The key-value memory of one pipeline run: empty at the start of every run,
// written by write_memory (each write also recorded as MemoryWritten on the
// run's stream, through the run's writes), read by read_memory and shown to
// the model.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/bus.hpp"
#include "events/run_writes.hpp"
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
  // `writes` are the run's; none: each write is tried once.
  [[nodiscard]] static std::shared_ptr<RunMemory> create(events::EventBusPtr bus,
                                                         events::RunWritesPtr writes = nullptr);

  // Records one of the run's memory events: its sequence, or the error that lost it.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, events::store::StoreError>>
  record(events::Event event) const;

  [[nodiscard]] std::optional<MemoryEntry> get(const std::string& key) const;
  void put(const std::string& key, MemoryEntry entry);
  // Every key with its value, in key order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> entries() const;

  // One lock per key, held by a write from reading the previous entry until
  // the new one is stored, so that writes of one key are stored in the order
  // their events were recorded.
  util::KeyedAsyncMutex& key_locks() { return key_locks_; }

 private:
  RunMemory(events::EventBusPtr bus, events::RunWritesPtr writes)
      : bus_(std::move(bus)), writes_(std::move(writes)) {}

  const events::EventBusPtr bus_;
  const events::RunWritesPtr writes_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, MemoryEntry> entries_;
  util::KeyedAsyncMutex key_locks_;
};

using RunMemoryPtr = std::shared_ptr<RunMemory>;

}  // namespace kavo::engine::tools
