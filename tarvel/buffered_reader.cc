/*
 * Serves small reads from a buffer that is refilled only once it is empty, so a read may return
 * fewer bytes than asked for.
 */
#include "tarvel/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace tarvel {

base::Result<size_t> BufferedReader::Read(std::span<char> buffer) {
  if (buffer.empty()) return size_t{0};
  if (begin_ == end_) {
    if (buffer.size() >= kCapacity) return source_.Read(buffer);
    base::Result<size_t> filled = source_.Read(buffer_);
    if (!filled.ok()) return filled;
    begin_ = 0;
    // Zero bytes from the source leave the range empty, and the read returns 0.
    end_ = filled.value;
  }
  size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace tarvel
