/*
 * Keeps weak references to run writes in a mutex-guarded multimap by stream id; attach returns a
 * handle that erases its own entry when dropped or overwritten, and find reads the newest live
 * one.
 */
#include "runtime/stream_writes.hpp"

#include <utility>

namespace kavo::runtime {

StreamWrites::Attachment::Attachment(Attachment&& other) noexcept
    : owner_(std::move(other.owner_)), entry_(other.entry_) {}

StreamWrites::Attachment& StreamWrites::Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    entry_ = other.entry_;
  }
  return *this;
}

StreamWrites::Attachment::~Attachment() {
  release();
}

void StreamWrites::Attachment::release() {
  // Null after default construction or a move, so a moved-from handle erases nothing.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->by_stream_.erase(entry_);
  owner_.reset();
}

StreamWrites::Attachment StreamWrites::attach(const std::shared_ptr<StreamWrites>& self,
                                              std::string stream_id, events::RunWritesPtr writes) {
  std::lock_guard lock(self->mutex_);
  // Inserted after any equal key: the run attached last is found first.
  auto entry = self->by_stream_.emplace(std::move(stream_id), std::move(writes));
  return Attachment(self, entry);
}

events::RunWritesPtr StreamWrites::find(const std::string& stream_id) const {
  std::lock_guard lock(mutex_);
  auto [first, last] = by_stream_.equal_range(stream_id);
  // Walks back from the newest entry past expired writes: with A then B attached, B is returned,
  // or A once B is gone.
  while (last != first) {
    --last;
    if (auto writes = last->second.lock()) return writes;
  }
  return nullptr;
}

}  // namespace kavo::runtime
