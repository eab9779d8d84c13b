/*
 * Keeps context values in an immutable linked list. WithValue puts a node in front of the shared
 * chain, and Value searches from the newest node back, so a later value hides an earlier one under
 * the same key.
 */
#include "tarvel/context.h"

namespace tarvel {

Context Context::WithValue(const ContextKeyType& key, std::any value) const {
  return Context(std::make_shared<const Node>(Node{&key, std::move(value), head_}), deadline_);
}

Context Context::WithDeadline(Clock::time_point deadline) const { return Context(head_, deadline); }

const std::any* Context::Value(const ContextKeyType& key) const {
  for (const Node* node = head_.get(); node != nullptr; node = node->parent.get()) {
    if (node->key == &key) return &node->value;
  }
  return nullptr;
}

Context SetMetaData(const Context& context, MetaData metadata) {
  return context.WithValue(ContextKey, std::move(metadata));
}

const MetaData* GetMetaData(const Context& context) {
  const std::any* value = context.Value(ContextKey);
  // The pointer form of any_cast gives nullptr, not an exception, when the value is of another
  // type.
  return value == nullptr ? nullptr : std::any_cast<MetaData>(value);
}

}  // namespace tarvel
