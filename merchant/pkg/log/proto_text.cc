/*
 * Turns a protobuf message into one line of text through reflection, so it works for any message
 * type without generated code. AppendCompactText lists the set fields and passes each value to
 * appendValue, which calls AppendCompactText again for a nested message; everything is appended to
 * the same string. Line breaks inside texts are escaped, so the result stays on one line.
 */
#include "merchant/pkg/log/proto_text.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace merchant::log {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Works byte by byte, not by character: a UTF-8 letter of two bytes becomes two octal escapes.
void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative; as unsigned it is 195 and
    // prints as \303.
    const auto c = static_cast<uint8_t>(ch);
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
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(ch);
        } else {
          // The width is fixed at three digits so that a digit following in the text cannot be
          // taken as part of the escape: byte 1 before "2" gives \0012.
          fmt::format_to(std::back_inserter(out), "\\{:03o}", c);
        }
    }
  }
  out.push_back('"');
}

// Appends the value of `field`, element `index` when it is repeated.
void appendValue(std::string& out, const Message& message, const FieldDescriptor& field,
                 int index) {
  const Reflection& r = *message.GetReflection();
  // Reflection has separate getters for single and repeated fields and aborts when the wrong kind
  // is called, so each case below chooses by this flag. For a single field the index is ignored.
  const bool repeated = field.is_repeated();
  auto inserter = std::back_inserter(out);
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      fmt::format_to(
          inserter, "{}",
          repeated ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      fmt::format_to(
          inserter, "{}",
          repeated ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      fmt::format_to(
          inserter, "{}",
          repeated ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      fmt::format_to(
          inserter, "{}",
          repeated ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      fmt::format_to(
          inserter, "{}",
          repeated ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Formatted as a float, not widened: 0.1f prints as 0.1, where the double of the same value
      // would print as 0.10000000149011612.
      fmt::format_to(
          inserter, "{}",
          repeated ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool value =
          repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field);
      out.append(value ? "true" : "false");
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Reads the plain number, since an open enumeration can hold a value that its schema does
      // not name.
      const int number = repeated ? r.GetRepeatedEnumValue(message, &field, index)
                                  : r.GetEnumValue(message, &field);
      const auto* value = field.enum_type()->FindValueByNumber(number);
      if (value != nullptr) {
        out.append(value->name());
      } else {
        fmt::format_to(inserter, "{}", number);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Backs the returned reference when the field is not stored as a std::string, so it has to
      // live as long as value does.
      std::string scratch;
      const std::string& value =
          repeated ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                   : r.GetStringReference(message, &field, &scratch);
      appendQuoted(out, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out.push_back('<');
      // The nested text keeps its own trailing space, giving <app:"a" >, while an empty message
      // gives <>.
      AppendCompactText(out, repeated ? r.GetRepeatedMessage(message, &field, index)
                                      : r.GetMessage(message, &field));
      out.push_back('>');
      break;
  }
}

}  // namespace

void AppendCompactText(std::string& out, const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // A proto3 field without presence counts as set only when it is not zero or empty, so count: 0
  // leaves no text.
  reflection.ListFields(message, &fields);  // Set fields only, in field-number order.
  for (const FieldDescriptor* field : fields) {
    const int count = field->is_repeated() ? reflection.FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      out.append(field->name());
      out.push_back(':');
      appendValue(out, message, *field, i);
      // Follows the last value too, so the output of a message that is not empty ends in a space.
      out.push_back(' ');
    }
  }
}

}  // namespace merchant::log
