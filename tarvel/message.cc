#include "tarvel/message.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tarvel/codec.h"
#include "tarvel/util/thread_cache.h"

namespace tarvel {
namespace {

// The idle messages together keep at most kMaxIdleBytes, counting their bodies' storage and
// kMessageCost for each record and header; a body's storage above kMaxKeptBody is freed at
// once. A burst of large frames thus never leaves more than a few MiB pinned.
constexpr size_t kMaxIdleBytes = 8 << 20;
constexpr size_t kMaxKeptBody = 64 << 10;
constexpr size_t kMessageCost = 256;
// A thread with caches (util::ThreadCache) keeps up to 32 messages with bodies of at most 4 KiB
// for itself.
constexpr size_t kMaxLocalBody = 4 << 10;

util::ThreadCache<MessagePtr, 32>& local() {
  thread_local util::ThreadCache<MessagePtr, 32> cache;
  return cache;
}

class MessagePool {
 public:
  MessagePtr Get() {
    if (MessagePtr message; local().Take(message)) return message;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        MessagePtr message = std::move(idle_.back());
        idle_.pop_back();
        idle_bytes_ -= cost(*message);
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
    if (message->Data.capacity() <= kMaxLocalBody && local().Keep(message)) return;
    const size_t bytes = cost(*message);
    std::lock_guard lock(mutex_);
    if (idle_bytes_ + bytes > kMaxIdleBytes) return;
    idle_bytes_ += bytes;
    idle_.push_back(std::move(message));
  }

 private:
  static size_t cost(const Message& message) { return kMessageCost + message.Data.capacity(); }

  std::mutex mutex_;
  std::vector<MessagePtr> idle_;  // guarded by mutex_
  size_t idle_bytes_ = 0;         // guarded by mutex_: the cost of the idle messages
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
  clone->Header->CopyFrom(*message.Header);
  return clone;
}

}  // namespace tarvel
