#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <string_view>

#include "tarvel/header.h"

namespace tarvel {

// A key for values carried by a Context. Keys compare by identity, so a key of this type never
// collides with another key of the same name.
class ContextKeyType {
 public:
  constexpr explicit ContextKeyType(std::string_view name) : name_(name) {}
  ContextKeyType(const ContextKeyType&) = delete;
  ContextKeyType& operator=(const ContextKeyType&) = delete;

  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// The key under which a call's metadata travels in its context: "tarvel_meta_data".
inline constexpr ContextKeyType ContextKey{"tarvel_meta_data"};

// The context a call runs with: its deadline (the caller's time limit, when it sent one), values
// filed under keys, no cancellation. Immutable; WithValue and WithDeadline make a new context
// that shares its parent's values.
//
// Thread-safety: immutable; copies may be used from any thread.
class Context {
 public:
  // The empty context.
  Context() = default;

  // A context with every value of this one and `value` under `key` (replacing an earlier one).
  Context WithValue(const ContextKeyType& key, std::any value) const;

  // The value filed under `key`, or nullptr.
  const std::any* Value(const ContextKeyType& key) const;

  using Clock = std::chrono::steady_clock;
  // A context with every value of this one and the deadline `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  // When the call's caller stops waiting; Clock::time_point::max() when it sent no limit.
  Clock::time_point Deadline() const { return deadline_; }

 private:
  struct Node {
    const ContextKeyType* key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  Context(std::shared_ptr<const Node> head, Clock::time_point deadline)
      : head_(std::move(head)), deadline_(deadline) {}

  std::shared_ptr<const Node> head_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// A context carrying `metadata` under ContextKey.
Context SetMetaData(const Context& context, MetaData metadata);

// The metadata a context carries under ContextKey, or nullptr.
const MetaData* GetMetaData(const Context& context);

}  // namespace tarvel
