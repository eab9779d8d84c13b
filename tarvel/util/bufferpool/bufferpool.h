#pragma once

#include <string>

namespace tarvel::bufferpool {

// The process-wide pool of growable byte buffers into which replies are framed. Buffers keep
// their storage between uses, so a steady reply size stops allocating once the pool is warm.
//
// Thread-safety: safe for concurrent use. A buffer taken from the pool is used by one thread
// until it is returned.

// An idle buffer, or a new empty one. Always empty.
std::string Get();

// Empties `buffer`, keeping its storage, and returns it to the pool. The pool keeps at most
// 8 MiB of idle storage and no buffer above 1 MiB; it frees the others. Each thread with caches
// keeps up to 16 buffers of at most 16 KiB for itself (util::ThreadCache).
void Put(std::string buffer);

}  // namespace tarvel::bufferpool
