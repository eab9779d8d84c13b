#include "tarvel/util/bufferpool/bufferpool.h"

#include <mutex>
#include <utility>
#include <vector>

#include "tarvel/util/thread_cache.h"

namespace tarvel::bufferpool {
namespace {

// The idle buffers together keep at most kMaxIdleBytes of storage, and a buffer larger than
// kMaxKeptCapacity is freed at once, so that a burst of huge replies does not pin its memory.
constexpr size_t kMaxIdleBytes = 8 << 20;
constexpr size_t kMaxKeptCapacity = 1 << 20;
// A thread with caches keeps up to 16 buffers of at most 16 KiB for itself.
constexpr size_t kMaxLocalCapacity = 16 << 10;

util::ThreadCache<std::string, 16>& local() {
  thread_local util::ThreadCache<std::string, 16> cache;
  return cache;
}

struct Pool {
  std::mutex mutex;
  std::vector<std::string> idle;  // guarded by mutex
  size_t idle_bytes = 0;          // guarded by mutex: the storage of the idle buffers
};

Pool& pool() {
  static Pool* const instance = new Pool;  // never destroyed: used until exit
  return *instance;
}

}  // namespace

std::string Get() {
  if (std::string buffer; local().Take(buffer)) return buffer;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.idle.empty()) return {};
  std::string buffer = std::move(p.idle.back());
  p.idle.pop_back();
  p.idle_bytes -= buffer.capacity();
  return buffer;
}

void Put(std::string buffer) {
  if (buffer.capacity() > kMaxKeptCapacity) return;
  buffer.clear();
  if (buffer.capacity() <= kMaxLocalCapacity && local().Keep(buffer)) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.idle_bytes + buffer.capacity() > kMaxIdleBytes) return;
  p.idle_bytes += buffer.capacity();
  p.idle.push_back(std::move(buffer));
}

}  // namespace tarvel::bufferpool
