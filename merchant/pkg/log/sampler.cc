/*
 * Counts each entry per level and message and decides from that count whether it is written. The
 * counters are spread over shards with a mutex each. A call locks one shard, sweeps it if due,
 * restarts a closed window and copies the new count, which it judges after unlocking.
 */
#include "merchant/pkg/log/sampler.h"

namespace merchant::log {

bool Sampler::Admit(Level level, std::string_view message, Clock::time_point now) {
  // A level below kDebug wraps to a huge size_t, so the single check below catches both ends; such
  // entries pass uncounted.
  const size_t level_index =
      static_cast<size_t>(static_cast<int>(level) - static_cast<int>(Level::kDebug));
  if (level_index >= kLevels) return true;
  const size_t hash = TextHash{}(message);
  Shard& shard = shards_[(hash ^ level_index) % kShards];

  uint64_t count;
  {
    std::lock_guard lock(shard.mutex);
    if (now >= shard.next_sweep) sweep(shard, now);
    Counters& counters = shard.by_level[level_index];
    auto it = counters.find(message);
    if (it == counters.end()) it = counters.emplace(std::string(message), Counter{}).first;
    Counter& counter = it->second;
    if (now >= counter.window_end) {
      counter.window_end = now + options_.tick;
      counter.count = 0;
    }
    count = ++counter.count;
  }
  if (count <= options_.first) return true;
  // With 100 and 100, count 200 gives 100 % 100 == 0 and passes. The zero test also guards the
  // modulo.
  return options_.thereafter != 0 && (count - options_.first) % options_.thereafter == 0;
}

void Sampler::sweep(Shard& shard, Clock::time_point now) {
  for (Counters& counters : shard.by_level) {
    std::erase_if(counters, [now](const auto& entry) { return entry.second.window_end <= now; });
  }
  shard.next_sweep = now + options_.tick;
}

}  // namespace merchant::log
