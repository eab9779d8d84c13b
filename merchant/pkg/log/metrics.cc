/*
 * Counts written and thinned log entries and reports lost lines in the default metrics registry.
 * The counters are looked up once, kept in function-local statics and then incremented directly,
 * so recording an entry needs no lookup by label. Lost lines are not counted here: a callback adds
 * up the writers' own totals whenever the metric is read.
 */
#include "merchant/pkg/log/metrics.h"

#include <array>
#include <utility>

#include "tarvel/metrics/registry.h"
#include "tarvel/runtime/line_writer.h"

namespace merchant::log {
namespace {

using tarvel::metrics::Counter;
using tarvel::metrics::Registry;

// Must follow the numeric order of Level without gaps, because RecordEntry takes a level's
// distance from kDebug as its index into the counters built from this list.
constexpr Level kLevels[] = {Level::kDebug,  Level::kInfo,  Level::kWarn, Level::kError,
                             Level::kDPanic, Level::kPanic, Level::kFatal};

// The counter of each level, indexed from kDebug.
std::array<Counter*, std::size(kLevels)>& entriesByLevel() {
  static std::array<Counter*, std::size(kLevels)> counters = [] {
    auto& family = Registry::Default().NewCounter(
        "merchant_log_entries_total", "Entries written to the service log, by level.", {"level"});
    std::array<Counter*, std::size(kLevels)> made{};
    for (size_t i = 0; i < made.size(); ++i) made[i] = &family.WithLabels({LevelName(kLevels[i])});
    return made;
  }();
  return counters;
}

Counter& thinnedEntries() {
  static Counter& thinned =
      Registry::Default()
          .NewCounter("merchant_log_thinned_total",
                      "Entries left out of standard output by the thinning of repeated entries.")
          .WithLabels({});
  return thinned;
}

// Made while the process starts, so that a scrape shows them before the first entry.
[[maybe_unused]] const bool log_families_registered = (entriesByLevel(), thinnedEntries(), true);

}  // namespace

void RecordEntry(Level level) {
  if (!tarvel::metrics::Enabled()) return;
  const int index = static_cast<int>(level) - static_cast<int>(Level::kDebug);
  // A level outside the list is left uncounted rather than read past the array.
  if (index < 0 || index >= static_cast<int>(std::size(kLevels))) return;
  entriesByLevel()[index]->Inc();
}

void RecordThinned() {
  if (!tarvel::metrics::Enabled()) return;
  thinnedEntries().Inc();
}

void RegisterDropped(std::function<uint64_t()> file_lost) {
  // The static's initializer runs once even when threads race, so the first call's file_lost is
  // the one kept.
  static const bool registered = [&] {
    Registry::Default().NewCallback(
        "merchant_log_dropped_total",
        "Log lines lost on the way to standard output, standard error or the log file: the "
        "queue of the writer was full, or the write failed.",
        "counter", [file_lost = std::move(file_lost)] {
          // An empty function would throw when called, so without a log file its share is zero.
          const uint64_t lost = tarvel::runtime::DescriptorWritersLost() +
                                (file_lost ? file_lost() : uint64_t{0});
          return static_cast<double>(lost);
        });
    return true;
  }();
  (void)registered;
}

}  // namespace merchant::log
