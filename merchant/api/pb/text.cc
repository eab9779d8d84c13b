/*
 * Writes any protocol-buffer message as one line of text by walking it through reflection, so new
 * fields and messages need no code here. CompactTextString starts appendMessage, which lists the
 * fields that are set and passes each value to appendValue; a nested message leads back into
 * appendMessage. All of them append to the one string owned by the public function. Enumeration
 * names come from appendEnum, which String shares, so both print a value alike.
 */
#include "merchant/api/pb/text.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <string_view>
#include <vector>

namespace pb {
namespace {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Works byte by byte and does not decode UTF-8, so a multi-byte character becomes several octal
// escapes.
void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default: {
        // Plain char may be signed; without the cast 0xC3 could turn negative and not print as
        // \303.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
          out.push_back(c);
        } else {
          // Padding to three digits keeps the escape unambiguous when a digit follows: byte 1 and
          // then '2' gives \0012.
          fmt::format_to(std::back_inserter(out), "\\{:03o}", byte);
        }
      }
    }
  }
  out.push_back('"');
}

void appendEnum(std::string& out, const google::protobuf::EnumDescriptor& type, int number) {
  if (const EnumValueDescriptor* value = type.FindValueByNumber(number)) {
    out.append(value->name());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", number);
  }
}

// Declared ahead because appendValue and appendMessage call each other.
void appendMessage(std::string& out, const Message& message);

// One value of `field`; `index` is the element of a list, or -1 for a singular field.
void appendValue(std::string& out, const Message& message, const FieldDescriptor& field,
                 int index) {
  const Reflection& r = *message.GetReflection();
  const bool list = index >= 0;
  auto put = [&out](const auto& value) { fmt::format_to(std::back_inserter(out), "{}", value); };
  // Reflection getters must match the field's C++ type and whether it is repeated; the runtime
  // treats a mismatch as a fatal error. Hence one case per type, each choosing its getter by
  // `list`.
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      put(list ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      put(list ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      put(list ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      put(list ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      put(list ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      put(list ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append((list ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                     ? "true"
                     : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The EnumValue getters return the raw number, which lets appendEnum handle values that have
      // no name.
      appendEnum(
          out, *field.enum_type(),
          list ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The getters return a reference either to the stored string or to this buffer, so it has to
      // live until appendQuoted is done.
      std::string scratch;
      appendQuoted(out, list ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                             : r.GetStringReference(message, &field, &scratch));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The nested message ends with its own trailing space, which gives `<Channel:"c1" >`.
      out.push_back('<');
      appendMessage(
          out, list ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
      out.push_back('>');
      break;
  }
}

void appendMessage(std::string& out, const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);  // set fields only, in field-number order
  for (const FieldDescriptor* field : fields) {
    if (field->is_repeated()) {
      // The name is repeated for each element, so two channels print as `channels:<...>
      // channels:<...> `.
      for (int i = 0, n = reflection.FieldSize(message, field); i < n; ++i) {
        out.append(field->name()).push_back(':');
        appendValue(out, message, *field, i);
        out.push_back(' ');
      }
    } else {
      out.append(field->name()).push_back(':');
      // -1 selects the singular getters in appendValue; 0 would mean the first element of a list.
      appendValue(out, message, *field, -1);
      out.push_back(' ');
    }
  }
}

}  // namespace

std::string CompactTextString(const Message& message) {
  std::string out;
  appendMessage(out, message);
  return out;
}

std::string String(ChannelType type) {
  std::string out;
  appendEnum(out, *ChannelType_descriptor(), type);
  return out;
}

}  // namespace pb

// Builds "pb/api.proto" in the runtime's generated pool at process start. The build asks the
// linker for this symbol, so the registration is linked into every program using the schema.
extern "C" {
// A const at namespace scope has internal linkage by default; this extern declaration makes the
// symbol visible to the linker.
extern const bool merchant_api_pb_registered;
const bool merchant_api_pb_registered = pb::ArgLogin::descriptor() != nullptr;
}
