/*
 * Hands out event loops from a fixed set and keeps one such set for the whole process.
 * SharedLoopGroup builds that set on first use under the same mutex that guards the configured
 * count. SetSharedLoopCount therefore either comes before the start and is obeyed, or finds the
 * group and returns false.
 */
#include "tarvel/runtime/loop_group.h"

#include <sched.h>

#include <mutex>
#include <string>

namespace tarvel::runtime {

base::Result<std::unique_ptr<LoopGroup>> LoopGroup::Start(size_t loops, const std::string& name) {
  std::unique_ptr<LoopGroup> group(new LoopGroup);
  loops = std::max<size_t>(loops, 1);
  for (size_t i = 0; i < loops; ++i) {
    base::Result<std::unique_ptr<EventLoop>> loop =
        EventLoop::Start(name + "-" + std::to_string(i));
    // One failure ends the whole call; the loops already started are destroyed together with
    // group.
    if (!loop.ok()) return loop.error;
    group->loops_.push_back(std::move(loop.value));
  }
  return group;
}

EventLoop& LoopGroup::Next() {
  // Relaxed order is enough, since the counter publishes no other data. With 3 loops, counter
  // values 0, 1, 2, 3 pick loops 0, 1, 2, 0.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

size_t AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

namespace {

struct SharedGroup {
  std::mutex mutex;
  size_t loops = 0;                  // GUARDED_BY(mutex); 0: AvailableCores()
  std::unique_ptr<LoopGroup> group;  // GUARDED_BY(mutex); never reset once made
};

SharedGroup& shared() {
  static SharedGroup* const instance = new SharedGroup;  // used until exit
  return *instance;
}

}  // namespace

base::Result<LoopGroup*> SharedLoopGroup() {
  SharedGroup& s = shared();
  std::lock_guard lock(s.mutex);
  if (!s.group) {
    base::Result<std::unique_ptr<LoopGroup>> made =
        LoopGroup::Start(s.loops == 0 ? AvailableCores() : s.loops, "tarvel-loop");
    if (!made.ok()) return made.error;
    s.group = std::move(made.value);
  }
  return s.group.get();
}

bool SetSharedLoopCount(size_t loops) {
  SharedGroup& s = shared();
  std::lock_guard lock(s.mutex);
  if (s.group) return false;
  s.loops = loops;
  return true;
}

}  // namespace tarvel::runtime
