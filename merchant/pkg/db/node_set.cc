#include "merchant/pkg/db/node_set.h"

#include <algorithm>
#include <chrono>

namespace db {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff(25);
constexpr int kMaxBackoffDoublings = 5;  // 800 ms

}  // namespace

NodeSet::NodeSet(size_t count) : nodes_(std::max<size_t>(count, 1)) {
  // The first choice falls on node 0.
  last_chosen_ = nodes_.size() - 1;
}

bool NodeSet::Usable(size_t node, TimePoint now) const {
  return nodes_[node].passes && now >= nodes_[node].aside_until;
}

bool NodeSet::AnyUsable(TimePoint now) const {
  for (size_t node = 0; node < nodes_.size(); ++node) {
    if (Usable(node, now)) return true;
  }
  return false;
}

std::optional<size_t> NodeSet::Choose(TimePoint now) {
  std::optional<size_t> best;
  for (size_t step = 1; step <= nodes_.size(); ++step) {
    const size_t node = (last_chosen_ + step) % nodes_.size();
    if (!Usable(node, now)) continue;
    if (!best || nodes_[node].connections < nodes_[*best].connections) best = node;
  }
  if (best) last_chosen_ = *best;
  return best;
}

size_t NodeSet::ChooseAnyway(TimePoint now) {
  if (std::optional<size_t> node = Choose(now)) return *node;
  std::optional<size_t> soonest;
  size_t fewest = 0;
  for (size_t node = 0; node < nodes_.size(); ++node) {
    if (nodes_[node].connections < nodes_[fewest].connections) fewest = node;
    if (nodes_[node].passes &&
        (!soonest || nodes_[node].aside_until < nodes_[*soonest].aside_until)) {
      soonest = node;
    }
  }
  return soonest.value_or(fewest);
}

NodeSet::TimePoint NodeSet::NextUsable() const {
  TimePoint next = base::kNoDeadline;
  for (const Node& node : nodes_) {
    if (node.passes) next = std::min(next, node.aside_until);
  }
  return next;
}

bool NodeSet::AnyPasses() const {
  return std::any_of(nodes_.begin(), nodes_.end(), [](const Node& node) { return node.passes; });
}

void NodeSet::Opened(size_t node) {
  nodes_[node].failures = 0;
  nodes_[node].aside_until = {};
}

void NodeSet::Failed(size_t node, TimePoint now) {
  const int doublings = std::min(nodes_[node].failures++, kMaxBackoffDoublings);
  nodes_[node].aside_until = now + kFirstBackoff * (1 << doublings);
}

void NodeSet::SetPasses(size_t node, bool passes) {
  if (passes && !nodes_[node].passes) Opened(node);
  nodes_[node].passes = passes;
}

}  // namespace db
