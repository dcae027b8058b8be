// The writes of the runs under way, by their stream: how a part shared by
// every run (the shell pool) records what it does for one run through that
// run's writes, so that its records wait, give up and are said as the run's
// own do.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "events/run_writes.hpp"

namespace kavo::runtime {

class StreamWrites {
 public:
  // Holds a run's writes for its stream until it is dropped.
  class Attachment {
   public:
    Attachment() = default;
    Attachment(Attachment&& other) noexcept;
    Attachment& operator=(Attachment&& other) noexcept;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment();

   private:
    friend class StreamWrites;
    using Entry = std::multimap<std::string, std::weak_ptr<events::RunWrites>>::iterator;
    Attachment(std::shared_ptr<StreamWrites> owner, Entry entry)
        : owner_(std::move(owner)), entry_(entry) {}
    void release();

    std::shared_ptr<StreamWrites> owner_;
    Entry entry_;
  };

  [[nodiscard]] static Attachment attach(const std::shared_ptr<StreamWrites>& self,
                                         std::string stream_id, events::RunWritesPtr writes);

  // The writes of the run last attached to the stream; none when no run of
  // it is under way.
  [[nodiscard]] events::RunWritesPtr find(const std::string& stream_id) const;

 private:
  mutable std::mutex mutex_;
  std::multimap<std::string, std::weak_ptr<events::RunWrites>> by_stream_;
};

}  // namespace kavo::runtime
