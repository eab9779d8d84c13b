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
  if (util::thread_caches_enabled) {
    for (IdleValues::Slot& slot : idle().slots) {
      if (slot.make == make && slot.value != nullptr) {
        value_ = std::move(slot.value);
        return;
      }
    }
  }
  value_ = make();
}

CallValue::~CallValue() {
  if (!keep_ || !util::thread_caches_enabled) return;
  for (IdleValues::Slot& slot : idle().slots) {
    if (slot.value == nullptr) {
      value_->Clear();
      slot.make = make_;
      slot.value = std::move(value_);
      return;
    }
  }
}

}  // namespace tarvel
