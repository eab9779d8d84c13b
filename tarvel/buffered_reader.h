#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "tarvel/io.h"

namespace tarvel {

// Reads ahead from a source into a fixed buffer, so that the small reads of a frame's prefix
// and lengths cost no system call of their own. Reads at least as large as the buffer go to
// the source directly.
//
// Thread-safety: none; used by one thread (a connection's read loop). The source must outlive
// the reader.
class BufferedReader : public Reader {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit BufferedReader(Reader& source) : source_(source) {}

  base::Result<size_t> Read(std::span<char> buffer) override;

  // Bytes read ahead and not yet consumed.
  size_t Buffered() const { return end_ - begin_; }

 private:
  Reader& source_;
  size_t begin_ = 0;  // buffered bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  std::array<char, kCapacity> buffer_;
};

}  // namespace tarvel
