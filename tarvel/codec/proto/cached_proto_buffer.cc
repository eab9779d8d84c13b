#include "tarvel/codec/proto/cached_proto_buffer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "tarvel/util/thread_cache.h"

namespace tarvel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Idle objects beyond this many are freed rather than kept.
constexpr size_t kMaxIdleBuffers = 1024;

util::ThreadCache<CachedProtoBufferPtr, 16>& local() {
  thread_local util::ThreadCache<CachedProtoBufferPtr, 16> cache;
  return cache;
}

class BufferPool {
 public:
  CachedProtoBufferPtr Get() {
    if (CachedProtoBufferPtr buffer; local().Take(buffer)) return buffer;
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::make_unique<cachedProtoBuffer>();
    CachedProtoBufferPtr buffer = std::move(idle_.back());
    idle_.pop_back();
    return buffer;
  }

  void Put(CachedProtoBufferPtr buffer) {
    if (buffer == nullptr || local().Keep(buffer)) return;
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

// The runtime encodes a proto3 text that is not valid UTF-8 all the same, and logs it on
// standard error as it goes. Marshal finds such texts in its output and reports them as its
// error, so while it has the runtime encode, this thread's lines about them are dropped. Every
// other line goes on to the handler installed before (the runtime's own, on standard error).
thread_local bool marshaling = false;
google::protobuf::LogHandler* runtime_log_handler = nullptr;

void filterLog(google::protobuf::LogLevel level, const char* filename, int line,
               const std::string& message) {
  if (marshaling && message.find("contains invalid UTF-8") != std::string::npos) return;
  if (runtime_log_handler != nullptr) runtime_log_handler(level, filename, line, message);
}

// At process start, before any thread can log: setting the handler is not thread-safe.
[[maybe_unused]] const bool log_filter_installed = [] {
  runtime_log_handler = google::protobuf::SetLogHandler(&filterLog);
  return true;
}();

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

namespace {

// Nesting deeper than the runtime's own recursion limit is left for the runtime to refuse.
constexpr int kMaxNesting = 100;

enum class TextCheck { kValid, kInvalidUTF8, kMalformed };

// Walks the encoding `wire` of a message of `type`. Stops at the first text field holding
// invalid UTF-8 (its full name goes to `*field_name`) or at the first malformed part: a bad
// tag or varint, an end-group key without a group, a field cut short. The runtime refuses
// every such input as well, but may log texts it reads past the end of a nested message first.
TextCheck checkTexts(const Descriptor& type, std::string_view wire, int depth,
                     std::string* field_name) {
  if (depth > kMaxNesting || wire.size() > static_cast<size_t>(INT_MAX)) return TextCheck::kValid;
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(wire.data()),
                                               static_cast<int>(wire.size()));
  while (uint32_t tag = input.ReadTag()) {
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&input, tag)) return TextCheck::kMalformed;
      continue;
    }
    uint32_t length;
    if (!input.ReadVarint32(&length)) return TextCheck::kMalformed;
    const void* payload = nullptr;
    int available = 0;
    input.GetDirectBufferPointer(&payload, &available);  // false only at the end of input
    if (static_cast<uint32_t>(available) < length) return TextCheck::kMalformed;
    const std::string_view bytes(static_cast<const char*>(payload), length);
    if (const FieldDescriptor* field =
            type.FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag))) {
      if (checksUTF8(*field) && !IsValidUTF8(bytes)) {
        *field_name = field->full_name();
        return TextCheck::kInvalidUTF8;
      }
      if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
        TextCheck nested = checkTexts(*field->message_type(), bytes, depth + 1, field_name);
        if (nested != TextCheck::kValid) return nested;
      }
    }
    input.Skip(static_cast<int>(length));
  }
  return input.ConsumedEntireMessage() ? TextCheck::kValid : TextCheck::kMalformed;
}

// Whether messages of `type` can hold a text that needs checking: a proto3 string field of its
// own or of a message type it nests.
bool hasCheckedTexts(const Descriptor& type, std::vector<const Descriptor*>& visiting) {
  if (std::find(visiting.begin(), visiting.end(), &type) != visiting.end()) return false;
  visiting.push_back(&type);
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (checksUTF8(field)) return true;
    if (field.type() == FieldDescriptor::TYPE_MESSAGE &&
        hasCheckedTexts(*field.message_type(), visiting)) {
      return true;
    }
  }
  return false;
}

// A message's type and whether its texts need checking.
struct TypeTexts {
  const Descriptor* type;
  bool checked;
};

// TypeTexts of `message`, remembered per thread: by C++ type for generated messages, whose C++
// type has exactly one descriptor, so that they need no descriptor lookup; by descriptor for
// the others (dynamic messages share one C++ type between many descriptors). Descriptors live
// as long as the process.
TypeTexts typeTexts(const Message& message) {
  // The generated types of the last few calls, in front of the map of all that came.
  struct Recent {
    const std::type_info* cpp_type = nullptr;
    TypeTexts texts{};
  };
  thread_local std::array<Recent, 4> recent;
  thread_local size_t next_recent = 0;
  thread_local std::unordered_map<const std::type_info*, TypeTexts> generated;
  thread_local std::unordered_map<const Descriptor*, bool> by_descriptor;
  const std::type_info* cpp_type = &typeid(message);
  for (const Recent& entry : recent) {
    if (entry.cpp_type == cpp_type) return entry.texts;
  }
  auto remember = [&](TypeTexts texts) {
    recent[next_recent] = Recent{cpp_type, texts};
    next_recent = (next_recent + 1) % recent.size();
    return texts;
  };
  if (auto it = generated.find(cpp_type); it != generated.end()) return remember(it->second);
  const Descriptor* type = message.GetDescriptor();
  auto [known, added] = by_descriptor.try_emplace(type, false);
  if (added) {
    std::vector<const Descriptor*> visiting;
    known->second = hasCheckedTexts(*type, visiting);
  }
  const TypeTexts found{type, known->second};
  const Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr || typeid(*prototype) != *cpp_type) return found;
  generated.emplace(cpp_type, found);
  return remember(found);
}

base::Error invalidUTF8(const std::string& field) {
  return base::Error::Format("proto: field {} contains invalid UTF-8", field);
}

base::Error cannotParse(const Message& message) {
  return base::Error::Format("proto: cannot parse invalid wire-format data for {}",
                             message.GetTypeName());
}

}  // namespace

std::string FindInvalidUTF8Field(const Descriptor& type, std::string_view wire) {
  std::string field;
  return checkTexts(type, wire, 0, &field) == TextCheck::kInvalidUTF8 ? field : std::string();
}

base::Error MarshalInto(const Message& message, std::string& out) {
  out.clear();
  marshaling = true;
  const bool encoded = message.AppendToString(&out);
  marshaling = false;
  base::Error err;
  if (!encoded) {
    err = base::Error::Format("proto: failed to marshal {}", message.GetTypeName());
  } else if (const TypeTexts texts = typeTexts(message); texts.checked) {
    if (std::string field = FindInvalidUTF8Field(*texts.type, out); !field.empty()) {
      err = invalidUTF8(field);
    }
  }
  if (err) out.clear();
  return err;
}

base::Result<std::string> cachedProtoBuffer::Marshal(const Message& message) {
  std::string out;
  out.reserve(lastMarshaledSize);
  if (base::Error err = MarshalInto(message, out)) return err;
  lastMarshaledSize = capToMaxInt32(out.size());
  return out;
}

base::Error cachedProtoBuffer::Unmarshal(std::string_view data, Message& message) {
  return UnmarshalInto(data, message);
}

base::Error UnmarshalInto(std::string_view data, Message& message) {
  // Texts and lengths are checked before the runtime sees the bytes, so that the error names
  // the field and a peer sending bad texts cannot make the runtime log a line per message. A
  // type without such texts is left to the runtime, which refuses malformed input alike.
  if (const TypeTexts texts = typeTexts(message); texts.checked) {
    std::string field;
    switch (checkTexts(*texts.type, data, 0, &field)) {
      case TextCheck::kInvalidUTF8:
        return invalidUTF8(field);
      case TextCheck::kMalformed:
        return cannotParse(message);
      case TextCheck::kValid:
        break;
    }
  }
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !message.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return cannotParse(message);
  }
  return {};
}

CachedProtoBufferPtr GetCachedProtoBuffer() { return pool().Get(); }

void PutCachedProtoBuffer(CachedProtoBufferPtr buffer) { pool().Put(std::move(buffer)); }

}  // namespace tarvel::proto
