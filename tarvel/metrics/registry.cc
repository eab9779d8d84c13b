/*
 * Holds named metrics and renders them as text. The New* methods pass through add, which stores
 * each metric in a heap-allocated Entry; callers keep the returned family and update it without
 * going back to the registry. Expose runs the collectors, then walks the entries in order, reading
 * callbacks directly and sending families to the appendFamily overload for their type. One mutex
 * guards both lists, while the enabled flag is a separate atomic.
 */
#include "tarvel/metrics/registry.h"

#include <stdexcept>
#include <variant>

#include "tarvel/metrics/exposition.h"

namespace tarvel::metrics {
namespace {

std::atomic<bool> enabled{true};

// Has no name of its own: Expose takes it from the Entry.
struct Callback {
  std::string help;
  std::string type;
  std::function<double()> read;
};

// The sample is written as a double, which holds counts exactly up to 2^53.
void appendFamily(std::string& out, const Family<Counter>& family) {
  AppendFamilyHead(out, family.name(), family.help(), "counter");
  family.ForEach([&](const std::vector<std::string>& values, const Counter& counter) {
    AppendSample(out, family.name(), family.label_names(), values,
                 static_cast<double>(counter.Value()));
  });
}

void appendFamily(std::string& out, const Family<Gauge>& family) {
  AppendFamilyHead(out, family.name(), family.help(), "gauge");
  family.ForEach([&](const std::vector<std::string>& values, const Gauge& gauge) {
    AppendSample(out, family.name(), family.label_names(), values, gauge.Value());
  });
}

void appendFamily(std::string& out, const Family<Histogram>& family) {
  AppendFamilyHead(out, family.name(), family.help(), "histogram");
  const std::string bucket = family.name() + "_bucket";
  family.ForEach([&](const std::vector<std::string>& values, const Histogram& histogram) {
    // The lines for one set of label values come from this single snapshot, so the +Inf bucket and
    // _count agree even while other threads observe values.
    const HistogramSnapshot snapshot = histogram.Snapshot();
    for (size_t i = 0; i < kBucketBounds.size(); ++i) {
      AppendSample(out, bucket, family.label_names(), values,
                   static_cast<double>(snapshot.CumulativeCount(i)), "le",
                   FormatValue(kBucketBounds[i]));
    }
    AppendSample(out, bucket, family.label_names(), values, static_cast<double>(snapshot.Count()),
                 "le", "+Inf");
    AppendSample(out, family.name() + "_sum", family.label_names(), values, snapshot.sum);
    AppendSample(out, family.name() + "_count", family.label_names(), values,
                 static_cast<double>(snapshot.Count()));
  });
}

}  // namespace

// The variant's order fixes the indexes given to add: 0 counter, 1 gauge, 2 histogram, 3 callback.
// The chosen alternative is built in place, so it need not be movable.
struct Registry::Entry {
  template <size_t kind, class... Args>
  Entry(std::string entry_name, std::in_place_index_t<kind> index, Args&&... args)
      : name(std::move(entry_name)), family(index, std::forward<Args>(args)...) {}

  const std::string name;
  std::variant<Family<Counter>, Family<Gauge>, Family<Histogram>, Callback> family;
};

// Defined here because destroying the unique_ptrs needs the complete Entry type.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::Default() {
  // Never deleted, so statics destroyed at exit can still use their families.
  static Registry* const registry = new Registry();  // used until the process ends
  return *registry;
}

// Must stand before the New* methods, since its return type is deduced from the body. The returned
// reference survives growth of entries_, because the vector moves pointers and not the entries.
template <size_t kind, class... Args>
auto& Registry::add(std::string name, Args&&... args) {
  auto entry =
      std::make_unique<Entry>(name, std::in_place_index<kind>, std::forward<Args>(args)...);
  auto& family = std::get<kind>(entry->family);
  std::lock_guard lock(mutex_);
  for (const auto& existing : entries_) {
    // The new entry is freed as the exception leaves, and the registry stays as it was.
    if (existing->name == name) throw std::logic_error("metric " + name + " is already registered");
  }
  entries_.push_back(std::move(entry));
  return family;
}

Family<Counter>& Registry::NewCounter(std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  // The name goes in twice, once for the Entry and once for the family. Neither is moved, as both
  // are still needed.
  return add<0>(name, name, std::move(help), std::move(label_names));
}

Family<Gauge>& Registry::NewGauge(std::string name, std::string help,
                                  std::vector<std::string> label_names) {
  return add<1>(name, name, std::move(help), std::move(label_names));
}

Family<Histogram>& Registry::NewHistogram(std::string name, std::string help,
                                          std::vector<std::string> label_names) {
  return add<2>(name, name, std::move(help), std::move(label_names));
}

// `type` is written to the exposition as given, without a check here.
void Registry::NewCallback(std::string name, std::string help, std::string type,
                           std::function<double()> read) {
  add<3>(name, Callback{std::move(help), std::move(type), std::move(read)});
}

void Registry::AddCollector(std::function<void()> collect) {
  std::lock_guard lock(mutex_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Expose() const {
  // Held while collectors and callbacks run, and not recursive: they may set gauges they already
  // have, but must not create metrics, add collectors or call Expose on this registry.
  std::lock_guard lock(mutex_);
  for (const auto& collect : collectors_) collect();
  std::string out;
  for (const auto& entry : entries_) {
    if (const auto* callback = std::get_if<Callback>(&entry->family)) {
      AppendFamilyHead(out, entry->name, callback->help, callback->type);
      AppendSample(out, entry->name, {}, {}, callback->read());
      continue;
    }
    std::visit(
        [&out](const auto& family) {
          // visit compiles the lambda for each alternative, and appendFamily has no overload for
          // Callback. Callbacks were already handled above.
          if constexpr (!std::is_same_v<std::decay_t<decltype(family)>, Callback>) {
            appendFamily(out, family);
          }
        },
        entry->family);
  }
  return out;
}

// Relaxed order is enough because the flag publishes no other data; a thread may see a change
// slightly late.
bool Enabled() { return enabled.load(std::memory_order_relaxed); }
void SetEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

}  // namespace tarvel::metrics
