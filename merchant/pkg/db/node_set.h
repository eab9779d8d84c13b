#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/deadline.h"

namespace db {

// The nodes a pool's database is served by (one server, or the members of a cluster), with
// what the pool knows of each: whether it passes its check, how many connections it holds,
// and whether it is set aside after failures.
//
// A node is usable while it passes its check (every node passes until told otherwise) and is
// not set aside. A failure sets a node aside for 25 ms, doubled with each failure in a row up
// to 800 ms; a connection opened on it ends the run of failures. New connections go to the
// usable node with the fewest connections; among equals, to the one after the last chosen, so
// that a pool starting empty spreads its first connections over every node.
//
// Not thread-safe: the pool guards its node set with its own mutex.
class NodeSet {
 public:
  using TimePoint = base::DeadlineClock::time_point;

  // `count` nodes, at least one; all pass, none is set aside, none holds a connection.
  explicit NodeSet(size_t count);

  size_t size() const { return nodes_.size(); }

  // The node for a new connection at `now`, or none when no node is usable.
  std::optional<size_t> Choose(TimePoint now);
  // The node for a connection that has to be opened now, usable or not: Choose's node, else
  // the passing node whose time aside ends first, else the node with the fewest connections.
  size_t ChooseAnyway(TimePoint now);
  // When Choose may find a node again after it found none: the end of the shortest time aside
  // of a passing node; base::kNoDeadline when no node passes its check.
  TimePoint NextUsable() const;

  bool Usable(size_t node, TimePoint now) const;
  bool AnyUsable(TimePoint now) const;
  bool Passes(size_t node) const { return nodes_[node].passes; }
  int Connections(size_t node) const { return nodes_[node].connections; }
  // True when some node passes its check.
  bool AnyPasses() const;

  // A connection is being opened on, or was closed on, `node`.
  void AddConnection(size_t node) { ++nodes_[node].connections; }
  void RemoveConnection(size_t node) { --nodes_[node].connections; }
  // A connection was opened on `node`: its run of failures ends.
  void Opened(size_t node);
  // `node` failed at `now` (an open failed, or it went away under a statement): it is set
  // aside for a while (see above).
  void Failed(size_t node, TimePoint now);
  // Records the outcome of `node`'s check. Passing again ends its time aside.
  void SetPasses(size_t node, bool passes);

 private:
  struct Node {
    bool passes = true;
    int connections = 0;
    int failures = 0;  // in a row
    TimePoint aside_until{};
  };
  std::vector<Node> nodes_;
  size_t last_chosen_ = 0;
};

}  // namespace db
