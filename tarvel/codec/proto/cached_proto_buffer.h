#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::proto {

// The largest size hint kept: the size of the last output, capped at 2147483647.
uint32_t capToMaxInt32(size_t size);

// An encoder/decoder of the protocol-buffer runtime with the capacity for its next output
// buffer, `lastMarshaledSize`, so that outputs of a steady size are written into a buffer of
// the right size at once.
//
// Thread-safety: none; an object taken from the pool is used by one thread until it goes back.
class cachedProtoBuffer {
 public:
  // Capacity of the next output buffer; the size of the last successful output.
  uint32_t lastMarshaledSize = 16;

  // Encodes `message` (map entries in any order) into a new buffer reserved with
  // lastMarshaledSize bytes, which the caller then owns. Fails, keeping the hint, when a
  // proto3 text field holds invalid UTF-8 (the error names the field; the runtime's own log
  // line about it is held back, so nothing is printed) or the runtime refuses the message.
  base::Result<std::string> Marshal(const google::protobuf::Message& message);

  // Decodes `data` into `message`, replacing its contents. Fails when a proto3 text field
  // holds invalid UTF-8 (the error names the field) or the bytes are not a valid encoding.
  base::Error Unmarshal(std::string_view data, google::protobuf::Message& message);
};

// Encodes `message` as cachedProtoBuffer::Marshal does, into `out`, whose contents it replaces
// and whose storage it reuses; on failure `out` is empty.
base::Error MarshalInto(const google::protobuf::Message& message, std::string& out);

// Decodes `data` into `message` as cachedProtoBuffer::Unmarshal does. On success the message
// holds exactly what `data` encodes; on failure it may hold a part of it.
base::Error UnmarshalInto(std::string_view data, google::protobuf::Message& message);

using CachedProtoBufferPtr = std::unique_ptr<cachedProtoBuffer>;

// The process-wide pool of cachedProtoBuffer objects; safe for concurrent use. Get makes a new
// object (hint 16) when the pool is empty; Put takes the object back.
CachedProtoBufferPtr GetCachedProtoBuffer();
void PutCachedProtoBuffer(CachedProtoBufferPtr buffer);

// The full name of the first proto3 text field in `wire`, the encoding of a message of `type`
// (nested messages, lists and maps included), that holds invalid UTF-8; empty when none does.
// Reads the encoded form rather than the message, so map fields need no reflection; gives ""
// for malformed input.
std::string FindInvalidUTF8Field(const google::protobuf::Descriptor& type, std::string_view wire);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUTF8(std::string_view text);

}  // namespace tarvel::proto
