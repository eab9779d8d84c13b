#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel/header.h"

namespace tarvel {

// The unit every frame carries: a header and an opaque body.
//
// Every Header operation is offered by the message itself and forwards to `Header`, so callers
// write message.SetType(TypeReply).
//
// Thread-safety: none. A message has exactly one owner at a time: the pool, the connection's
// read loop that decoded it, or the request task that serves it.
struct Message {
  tarvel::HeaderPtr Header;  // owned; never null for messages made by a codec
  std::string Data;          // the encoded argument or reply value; may be empty

  // Resets the header and empties Data, keeping the storage of both.
  void Reset();

  tarvel::HeaderPtr Clone() const { return Header->Clone(); }
  const std::string& GetError() const { return Header->GetError(); }
  const std::string& GetMeta(std::string_view key) const { return Header->GetMeta(key); }
  const MetaData* GetMetaData() const { return Header->GetMetaData(); }
  const std::string& GetMethod() const { return Header->GetMethod(); }
  uint64_t GetSeq() const { return Header->GetSeq(); }
  const std::string& GetService() const { return Header->GetService(); }
  uint32_t GetStatus() const { return Header->GetStatus(); }
  uint32_t GetType() const { return Header->GetType(); }
  bool MetaIsExist(std::string_view key) const { return Header->MetaIsExist(key); }
  void SetError(std::string_view error) { Header->SetError(error); }
  void SetMeta(std::string_view key, std::string_view value) { Header->SetMeta(key, value); }
  void SetMetaData(std::optional<MetaData> meta) { Header->SetMetaData(std::move(meta)); }
  void SetMethod(std::string_view method) { Header->SetMethod(method); }
  void SetSeq(uint64_t seq) { Header->SetSeq(seq); }
  void SetService(std::string_view service) { Header->SetService(service); }
  void SetStatus(uint32_t status) { Header->SetStatus(status); }
  void SetType(uint32_t type) { Header->SetType(type); }
};

using MessagePtr = std::unique_ptr<Message>;

// The process-wide message pool. Safe for concurrent use from any number of threads.

// An idle message from the pool, or a new one made by the installed codec's NewMessage when the
// pool is empty. Its header and body are always empty.
// REQUIRES: a codec is installed (RegisterCodec), unless the pool holds idle messages.
MessagePtr GetMessage();

// Resets `message` (keeping its storage, but for a body above 64 KiB) and returns it to the
// pool, which keeps at most a few MiB of idle messages and frees the rest. Null is ignored.
void PutMessage(MessagePtr message);

// A message from GetMessage whose header is a copy of `message`'s header. The body is not
// copied: the clone's body is empty.
MessagePtr CloneMessage(const Message& message);

}  // namespace tarvel
