#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::metrics {

// The metrics of one name: one Metric (Counter, Gauge or Histogram) per set of label values.
// A metric once made lives as long as the family, so callers may keep the reference that
// WithLabels returns and update it without any further lookup.
//
// Thread-safety: safe for concurrent use. WithLabels takes a lock: resolve labels once where a
// path is hot, not on every update.
template <class Metric>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  // The metric with these label values, in the order of the label names; made on first use.
  // A wrong number of values is a programming error (std::logic_error).
  Metric& WithLabels(std::initializer_list<std::string_view> values) {
    if (values.size() != label_names_.size()) {
      throw std::logic_error("metric " + name_ + ": wrong number of label values");
    }
    std::lock_guard lock(mutex_);
    auto it = metrics_.find(values);
    if (it == metrics_.end()) {
      it = metrics_
               .emplace(std::vector<std::string>(values.begin(), values.end()),
                        std::make_unique<Metric>())
               .first;
    }
    return *it->second;
  }

  // Calls `visit(label_values, metric)` for each metric, ordered by label values.
  void ForEach(
      const std::function<void(const std::vector<std::string>&, const Metric&)>& visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& [values, metric] : metrics_) visit(values, *metric);
  }

 private:
  // Orders label-value lists, also against a list of views, so that lookups copy nothing.
  struct ValuesLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  // Constant after construction.
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;

  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>, ValuesLess>
      metrics_;  // GUARDED_BY(mutex_)
};

}  // namespace tarvel::metrics
