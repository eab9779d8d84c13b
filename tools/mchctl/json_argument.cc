#include "tools/mchctl/json_argument.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <vector>

namespace mchctl {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

std::string fieldNames(const Descriptor& message) {
  std::vector<std::string> names;
  for (int i = 0; i < message.field_count(); ++i) names.push_back(message.field(i)->json_name());
  return names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "));
}

// The field whose JSON name or proto name is `key`, as protobuf's JSON parser matches them.
const FieldDescriptor* fieldNamed(const Descriptor& message, const std::string& key) {
  for (int i = 0; i < message.field_count(); ++i) {
    if (message.field(i)->json_name() == key) return message.field(i);
  }
  return message.FindFieldByName(key);
}

// The first key of `object`, at any depth of nested messages (single or in lists), that names
// no field of its message, as an error naming the fields that message has.
base::Error findUnknownField(const google::protobuf::Struct& object, const Descriptor& message) {
  for (const auto& [key, value] : object.fields()) {
    const FieldDescriptor* field = fieldNamed(message, key);
    if (field == nullptr) {
      return base::Error::Format("unknown field {:?} of {}; its fields: {}", key,
                                 message.full_name(), fieldNames(message));
    }
    if (field->type() != FieldDescriptor::TYPE_MESSAGE || field->is_map()) continue;
    if (value.has_struct_value()) {
      if (base::Error err = findUnknownField(value.struct_value(), *field->message_type())) {
        return err;
      }
    }
    if (!value.has_list_value()) continue;
    for (const auto& element : value.list_value().values()) {
      if (!element.has_struct_value()) continue;
      if (base::Error err = findUnknownField(element.struct_value(), *field->message_type())) {
        return err;
      }
    }
  }
  return {};
}

}  // namespace

base::Error ParseArgument(const std::string& json, google::protobuf::Message* arg) {
  const auto status = google::protobuf::util::JsonStringToMessage(json, arg);
  if (status.ok()) return {};
  google::protobuf::Struct object;
  if (google::protobuf::util::JsonStringToMessage(json, &object).ok()) {
    if (base::Error err = findUnknownField(object, *arg->GetDescriptor())) return err;
  }
  return base::Error::New(std::string(status.message()));
}

}  // namespace mchctl
