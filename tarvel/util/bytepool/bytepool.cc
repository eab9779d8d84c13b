/*
 * Keeps idle buffers as a stack behind a mutex, bounded both by number and by bytes of storage.
 */
#include "tarvel/util/bytepool/bytepool.h"

#include <utility>

namespace tarvel::bytepool {

RatedBytePool::Bytes RatedBytePool::Get() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Bytes buffer = std::move(idle_.back());
      idle_.pop_back();
      idle_bytes_ -= buffer.capacity();
      return buffer;
    }
  }
  // Allocated after the lock is released, so other threads need not wait for it.
  return Bytes(width_);
}

void RatedBytePool::Put(Bytes buffer) {
  if (buffer.capacity() < width_) return;
  // Cannot reallocate, since the capacity was checked above.
  buffer.resize(width_);
  std::lock_guard lock(mutex_);
  // With capacity 2 and width 4 the byte limit is 16, so one buffer of 20 bytes is refused even by
  // an empty pool.
  if (idle_.size() >= capacity_ || idle_bytes_ + buffer.capacity() > 2 * capacity_ * width_) return;
  idle_bytes_ += buffer.capacity();
  idle_.push_back(std::move(buffer));
}

size_t RatedBytePool::Capacity() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

RatedBytePool::Bytes RatedBytePool::Reset(Bytes buffer) {
  buffer.clear();
  return buffer;
}

}  // namespace tarvel::bytepool
