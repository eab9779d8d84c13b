/*
 * Captures raw return addresses when an error is made and keeps them with the error in one
 * process-wide queue guarded by a mutex. A lookup searches that queue for an equal error and only
 * then turns the addresses into text, so making an error never pays for symbol names.
 */
#include "tarvel/registry/nacos/stack_error.h"

#include <execinfo.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvel::nacos {
namespace {

// Deeper stacks lose their outermost frames.
constexpr int kMaxFrames = 64;

struct Recorded {
  base::Error error;
  std::vector<void*> frames;
};

struct Records {
  std::mutex mutex;
  std::deque<Recorded> recent;  // newest at the back; guarded by mutex
};

Records& records() {
  static Records instance;
  return instance;
}

}  // namespace

base::Error StackError::New(std::string text) {
  void* frames[kMaxFrames];
  int depth = backtrace(frames, kMaxFrames);
  // Frame 0 is this function; the stack starts at its caller.
  std::vector<void*> kept(frames + (depth > 0 ? 1 : 0), frames + depth);

  base::Error error = base::Error::New(std::move(text));
  Records& all = records();
  std::lock_guard lock(all.mutex);
  // Dropping the oldest entry before adding keeps the queue at 256 or fewer.
  if (all.recent.size() == kKeptStacks) all.recent.pop_front();
  all.recent.push_back({error, std::move(kept)});
  return error;
}

std::string StackError::StackOf(const base::Error& error) {
  std::vector<void*> frames;
  {
    // The frames are copied out so that the slow symbol lookup runs without the lock.
    Records& all = records();
    std::lock_guard lock(all.mutex);
    for (auto it = all.recent.rbegin(); it != all.recent.rend(); ++it) {
      if (it->error == error) {
        frames = it->frames;
        break;
      }
    }
  }
  if (frames.empty()) return "";

  // backtrace_symbols returns one malloc'd block, so a single free releases every string. It gives
  // null on failure, and the loop then prints bare addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (symbols) {
      out += symbols.get()[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tarvel::nacos
