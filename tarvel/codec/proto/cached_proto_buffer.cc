#include "tarvel/codec/proto/cached_proto_buffer.h"

#include <google/protobuf/descriptor.h>

#include <climits>
#include <mutex>
#include <vector>

namespace tarvel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Idle objects beyond this many are freed rather than kept.
constexpr size_t kMaxIdleBuffers = 1024;

class BufferPool {
 public:
  CachedProtoBufferPtr Get() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::make_unique<cachedProtoBuffer>();
    CachedProtoBufferPtr buffer = std::move(idle_.back());
    idle_.pop_back();
    return buffer;
  }

  void Put(CachedProtoBufferPtr buffer) {
    if (buffer == nullptr) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleBuffers) idle_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<CachedProtoBufferPtr> idle_;  // guarded by mutex_
};

BufferPool& pool() {
  static BufferPool* const instance = new BufferPool;  // never destroyed: used until exit
  return *instance;
}

bool checksUTF8(const FieldDescriptor& field) {
  return field.type() == FieldDescriptor::TYPE_STRING &&
         field.file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
}

}  // namespace

uint32_t capToMaxInt32(size_t size) {
  return size > static_cast<size_t>(INT32_MAX) ? static_cast<uint32_t>(INT32_MAX)
                                               : static_cast<uint32_t>(size);
}

bool IsValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int length;
    unsigned char low = 0x80;  // range of the second byte, narrower after some lead bytes
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (size - i < static_cast<size_t>(length)) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (int k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::string FindInvalidUTF8Field(const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (checksUTF8(*field)) {
      std::string scratch;
      if (field->is_repeated()) {
        for (int i = 0, n = reflection.FieldSize(message, field); i < n; ++i) {
          if (!IsValidUTF8(reflection.GetRepeatedStringReference(message, field, i, &scratch))) {
            return field->full_name();
          }
        }
      } else if (!IsValidUTF8(reflection.GetStringReference(message, field, &scratch))) {
        return field->full_name();
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0, n = reflection.FieldSize(message, field); i < n; ++i) {
          std::string found = FindInvalidUTF8Field(reflection.GetRepeatedMessage(message, field, i));
          if (!found.empty()) return found;
        }
      } else {
        std::string found = FindInvalidUTF8Field(reflection.GetMessage(message, field));
        if (!found.empty()) return found;
      }
    }
  }
  return {};
}

base::Result<std::string> cachedProtoBuffer::Marshal(const Message& message) {
  if (std::string field = FindInvalidUTF8Field(message); !field.empty()) {
    return base::Error::Format("proto: field {} contains invalid UTF-8", field);
  }
  std::string out;
  out.reserve(lastMarshaledSize);
  if (!message.AppendToString(&out)) {
    return base::Error::Format("proto: failed to marshal {}", message.GetTypeName());
  }
  lastMarshaledSize = capToMaxInt32(out.size());
  return out;
}

base::Error cachedProtoBuffer::Unmarshal(std::string_view data, Message& message) {
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !message.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Error::Format("proto: cannot parse invalid wire-format data for {}",
                               message.GetTypeName());
  }
  return {};
}

CachedProtoBufferPtr GetCachedProtoBuffer() { return pool().Get(); }

void PutCachedProtoBuffer(CachedProtoBufferPtr buffer) { pool().Put(std::move(buffer)); }

}  // namespace tarvel::proto
