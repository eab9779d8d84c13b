#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvel/metrics/counter.h"
#include "tarvel/metrics/family.h"
#include "tarvel/metrics/gauge.h"
#include "tarvel/metrics/histogram.h"

namespace tarvel::metrics {

// The families of a process and their exposition in the text format (exposition.h).
//
// Families are made once, usually as function-local statics of the instrumented library, and
// live as long as the registry; the default registry lives until the process ends.
//
// Thread-safety: safe for concurrent use.
class Registry {
 public:
  // The process-wide registry that every instrumented library of this code base uses.
  static Registry& Default();

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new family. Names and label names are [a-zA-Z_:][a-zA-Z0-9_:]*; a name made twice is a
  // programming error (std::logic_error).
  Family<Counter>& NewCounter(std::string name, std::string help,
                              std::vector<std::string> label_names = {});
  Family<Gauge>& NewGauge(std::string name, std::string help,
                          std::vector<std::string> label_names = {});
  Family<Histogram>& NewHistogram(std::string name, std::string help,
                                  std::vector<std::string> label_names = {});

  // A metric without labels whose value `read` gives at each exposition; `type` is "counter"
  // or "gauge".
  void NewCallback(std::string name, std::string help, std::string type,
                   std::function<double()> read);

  // Runs `collect` at the start of each exposition, before any family is written: for values
  // that are cheaper to read at scrape time than to keep current (the size of a pool).
  void AddCollector(std::function<void()> collect);

  // Every family, in the order they were made.
  std::string Expose() const;

 private:
  struct Entry;
  // Appends an entry holding alternative `kind` of Entry::family made from `args`.
  template <size_t kind, class... Args>
  auto& add(std::string name, Args&&... args);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;    // GUARDED_BY(mutex_)
  std::vector<std::function<void()>> collectors_;  // GUARDED_BY(mutex_)
};

// Whether the instrumented libraries record anything. On by default; a process that serves no
// metrics turns it off, so that the instrumentation costs one relaxed load and a branch. Meant
// to be set once, at start: a level gauge raised while on and lowered while off (connections,
// calls in flight) would stay off by one.
bool Enabled();
void SetEnabled(bool enabled);

}  // namespace tarvel::metrics
