#include "tarvel/util/bufferpool/bufferpool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tarvel::bufferpool {
namespace {

// Idle buffers beyond this many are freed, and so is the storage of a buffer larger than
// kMaxKeptCapacity, so that one huge reply does not pin its memory for good.
constexpr size_t kMaxIdleBuffers = 1024;
constexpr size_t kMaxKeptCapacity = 1 << 20;

struct Pool {
  std::mutex mutex;
  std::vector<std::string> idle;  // guarded by mutex
};

Pool& pool() {
  static Pool* const instance = new Pool;  // never destroyed: used until exit
  return *instance;
}

}  // namespace

std::string Get() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.idle.empty()) return {};
  std::string buffer = std::move(p.idle.back());
  p.idle.pop_back();
  return buffer;
}

void Put(std::string buffer) {
  if (buffer.capacity() > kMaxKeptCapacity) return;
  buffer.clear();
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.idle.size() < kMaxIdleBuffers) p.idle.push_back(std::move(buffer));
}

}  // namespace tarvel::bufferpool
