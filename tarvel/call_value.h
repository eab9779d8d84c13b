#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <memory>

namespace tarvel {

// Makes a new, empty value of a method's argument or reply type (MethodEntry::new_arg or
// new_reply).
using ValueFactory = std::unique_ptr<google::protobuf::Message> (*)();

// The argument or reply value of one call, owned for the call's duration.
//
// On a thread with thread caches (util::EnableThreadCaches: the event loops) a value comes from
// the few that earlier calls of this thread gave back, cleared, when one of the same factory is
// there; elsewhere, and when none is, it is made new. A thread keeps at most as many values as
// its cache limit. At destruction it is given back only when the call told its encoded
// size and that was at most kMaxKeptBytes, so that no large value stays pinned; otherwise it is
// freed.
//
// Thread-safety: none; used on one thread.
class CallValue {
 public:
  static constexpr size_t kMaxKeptBytes = 4 << 10;

  explicit CallValue(ValueFactory make);
  ~CallValue();
  CallValue(const CallValue&) = delete;
  CallValue& operator=(const CallValue&) = delete;

  google::protobuf::Message& operator*() const { return *value_; }

  // The value's encoding is `bytes` long.
  void Sized(size_t bytes) { keep_ = bytes <= kMaxKeptBytes; }

 private:
  const ValueFactory make_;
  std::unique_ptr<google::protobuf::Message> value_;
  bool keep_ = false;
};

}  // namespace tarvel
