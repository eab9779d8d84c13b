#include "tarvel/call_value.h"

#include <array>
#include <utility>

#include "tarvel/util/thread_cache.h"

namespace tarvel {
namespace {

// The idle values of one thread, each with the factory that made it.
struct IdleValues {
  struct Slot {
    ValueFactory make = nullptr;
    std::unique_ptr<google::protobuf::Message> value;
  };
  std::array<Slot, 8> slots;
};

IdleValues& idle() {
  thread_local IdleValues values;
  return values;
}

}  // namespace

CallValue::CallValue(ValueFactory make) : make_(make) {
  for (IdleValues::Slot& slot : idle().slots) {
    if (slot.make == make && slot.value != nullptr) {
      value_ = std::move(slot.value);
      return;
    }
  }
  value_ = make();
}

CallValue::~CallValue() {
  if (!keep_) return;
  // Keeps at most as many values as the thread's cache limit allows.
  size_t kept = 0;
  IdleValues::Slot* free_slot = nullptr;
  for (IdleValues::Slot& slot : idle().slots) {
    if (slot.value != nullptr) {
      ++kept;
    } else if (free_slot == nullptr) {
      free_slot = &slot;
    }
  }
  if (free_slot == nullptr || kept >= util::thread_cache_limit) return;
  value_->Clear();
  free_slot->make = make_;
  free_slot->value = std::move(value_);
}

}  // namespace tarvel
