#include "tarvel/message.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tarvel/codec.h"

namespace tarvel {
namespace {

// Idle messages beyond this many are freed rather than kept, and so is a body's storage above
// kMaxKeptBody, so that idle messages never pin the memory of a few large frames.
constexpr size_t kMaxIdleMessages = 4096;
constexpr size_t kMaxKeptBody = 1 << 20;

class MessagePool {
 public:
  MessagePtr Get() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        MessagePtr message = std::move(idle_.back());
        idle_.pop_back();
        return message;
      }
    }
    const Codec* codec = InstalledCodec();
    if (codec == nullptr) {
      // A build that links the framework without any codec cannot frame a single message.
      std::fputs("tarvel.message.GetMessage: no codec installed\n", stderr);
      std::abort();
    }
    return codec->NewMessage();
  }

  void Put(MessagePtr message) {
    if (message == nullptr) return;
    message->Reset();
    if (message->Data.capacity() > kMaxKeptBody) std::string().swap(message->Data);
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleMessages) idle_.push_back(std::move(message));
  }

 private:
  std::mutex mutex_;
  std::vector<MessagePtr> idle_;  // guarded by mutex_
};

MessagePool& pool() {
  static MessagePool* const instance = new MessagePool;  // never destroyed: used until exit
  return *instance;
}

}  // namespace

void Message::Reset() {
  if (Header != nullptr) Header->Reset();
  Data.clear();
}

MessagePtr GetMessage() { return pool().Get(); }

void PutMessage(MessagePtr message) { pool().Put(std::move(message)); }

MessagePtr CloneMessage(const Message& message) {
  MessagePtr clone = GetMessage();
  clone->Header = message.Header->Clone();
  return clone;
}

}  // namespace tarvel
