#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace tarvel::bytepool {

// A bounded pool of byte buffers of one width, for the fixed-size reads of the frame protocol.
// Neither Get nor Put ever waits: Get makes a new buffer when the pool is empty and Put drops
// the buffer when the pool is full.
//
// Thread-safety: safe for concurrent use. A buffer taken from the pool is used by one thread
// until it is returned.
class RatedBytePool {
 public:
  using Bytes = std::vector<char>;

  // A pool holding at most `capacity` buffers, initially none, each of `width` bytes.
  RatedBytePool(size_t capacity, size_t width);

  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;

  // A buffer of length Width(): an idle one, or a new one when none is idle.
  Bytes Get();

  // Offers `buffer` back. A buffer whose storage is shorter than Width() is dropped; otherwise
  // its length becomes Width() and it is kept unless the pool is full, in buffers or in bytes:
  // the idle buffers keep at most twice capacity x width bytes of storage.
  void Put(Bytes buffer);

  // The number of buffers the pool holds at the moment.
  size_t Capacity() const;

  size_t Width() const { return width_; }

  // The same storage with length 0.
  static Bytes Reset(Bytes buffer);

 private:
  // Constant after construction.
  const size_t capacity_;
  const size_t width_;

  mutable std::mutex mutex_;
  std::vector<Bytes> idle_;  // guarded by mutex_; at most capacity_ entries
  size_t idle_bytes_ = 0;    // guarded by mutex_: the storage of the idle buffers
};

inline RatedBytePool::RatedBytePool(size_t capacity, size_t width)
    : capacity_(capacity), width_(width) {}

}  // namespace tarvel::bytepool
