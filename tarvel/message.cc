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

// Each thread keeps a few idle messages of its own, with small bodies only, so that threads
// that take and return messages at a high rate (event loops) rarely touch the shared lock.
constexpr size_t kThreadIdleMessages = 16;
constexpr size_t kMaxThreadKeptBody = 4 << 10;

class MessagePool {
 public:
  MessagePtr Get() {
    std::vector<MessagePtr>& local = threadIdle();
    if (!local.empty()) {
      MessagePtr message = std::move(local.back());
      local.pop_back();
      return message;
    }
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
    std::vector<MessagePtr>& local = threadIdle();
    if (local.size() < kThreadIdleMessages && message->Data.capacity() <= kMaxThreadKeptBody) {
      local.push_back(std::move(message));
      return;
    }
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleMessages) idle_.push_back(std::move(message));
  }

 private:
  // Freed with its thread.
  static std::vector<MessagePtr>& threadIdle() {
    thread_local std::vector<MessagePtr> idle;
    return idle;
  }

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
