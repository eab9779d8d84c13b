#include "usercenter/json_decode.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace usercenter::json_internal {
namespace {

constexpr int kMaxDepth = 1000;
constexpr size_t kReservedMembers = 32;

std::string_view kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Generic values hold every number as a double.
nlohmann::json toGeneric(const Json& in) {
  switch (in.type()) {
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [name, value] : in.items()) out[name] = toGeneric(value);
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& value : in) out.push_back(toGeneric(value));
      return out;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return in.get<double>();
    case Json::value_t::string:
      return in.get<std::string>();
    case Json::value_t::boolean:
      return in.get<bool>();
    default:
      return nullptr;
  }
}

// Builds the document as the parser reads it, through the parser's event interface: a parsed
// object keeps one member per name, where a reply's members must all be decoded in the order
// of the text, repeated names included. An ordered object is a vector of members, to which each
// member is appended as it comes. Such an object is only walked, never searched by name.
//
// Refuses nesting past kMaxDepth before going deeper (decoding recurses once per level), and
// keeps the parser's error message.
class DocumentBuilder {
 public:
  Json document;
  bool too_deep = false;
  std::string error;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  // A member vector that grows copies its names (they are const). The reply and its "data"
  // record get room for the members a record has; deeper objects, of which a large tree holds
  // many, grow as they need.
  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    if (open_.size() <= 2) open_.back()->get_ptr<Json::object_t*>()->reserve(kReservedMembers);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    using Members = std::vector<std::pair<const std::string, Json>>;
    Members& members = *open_.back()->get_ptr<Json::object_t*>();
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view text = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    size_t bracket = text.find("] ");
    error = bracket == std::string_view::npos ? text : text.substr(bracket + 2);
    return false;
  }

 private:
  // Where the next value goes: the document, the end of the innermost open array, or the
  // member named last.
  Json* slot() {
    if (open_.empty()) return &document;
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    return member_;
  }

  bool put(Json value) {
    *slot() = std::move(value);
    return true;
  }

  // The containers on the stack stay where they are: an array or object gains no element
  // while one of its children is open.
  bool open(Json empty) {
    if (open_.size() > static_cast<size_t>(kMaxDepth)) {
      too_deep = true;
      return false;
    }
    Json* container = slot();
    *container = std::move(empty);
    open_.push_back(container);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;  // the open arrays and objects, innermost last
  Json* member_ = nullptr;
};

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Decoder::decode(const Json& in, int64_t& out) {
  if (in.is_number_integer() && !in.is_number_unsigned()) {
    out = in.get<int64_t>();
  } else if (in.is_number_unsigned() && in.get<uint64_t>() <= INT64_MAX) {
    out = static_cast<int64_t>(in.get<uint64_t>());
  } else if (!in.is_null()) {
    mismatch(in, "int64");
  }
}

void Decoder::decode(const Json& in, int32_t& out) {
  int64_t wide = 0;
  if (in.is_number_integer()) {
    bool fits = in.is_number_unsigned()
                    ? in.get<uint64_t>() <= INT32_MAX
                    : in.get<int64_t>() >= INT32_MIN && in.get<int64_t>() <= INT32_MAX;
    if (fits) {
      decode(in, wide);
      out = static_cast<int32_t>(wide);
      return;
    }
  }
  if (!in.is_null()) mismatch(in, "int32");
}

void Decoder::decode(const Json& in, std::string& out) {
  if (in.is_string()) {
    out = in.get<std::string>();
  } else if (!in.is_null()) {
    mismatch(in, "string");
  }
}

void Decoder::decode(const Json& in, nlohmann::json& out) { out = toGeneric(in); }

void Decoder::mismatch(const Json& in, std::string_view type) {
  if (error_) return;
  std::string path;
  for (std::string_view field : path_) {
    if (!path.empty()) path.push_back('.');
    path.append(field);
  }
  std::string value(kindName(in));
  if (in.is_number()) value.append(" ").append(in.dump());
  error_ = path.empty() ? base::Error::Format("json: cannot unmarshal {} into a value of type {}",
                                              value, type)
                        : base::Error::Format("json: cannot unmarshal {} into field {} of type {}",
                                              value, path, type);
}

bool Decoder::parseKey(const std::string& name, int64_t& key) {
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, key);
  if (ec == std::errc() && ptr == end && !name.empty()) return true;
  if (error_.ok()) {
    error_ =
        base::Error::Format("json: cannot unmarshal number {} into a map key of type int64", name);
  }
  return false;
}

base::Result<Json> parseObject(std::string_view text) {
  DocumentBuilder builder;
  if (!Json::sax_parse(text, &builder)) {
    if (builder.too_deep) {
      return base::Error::Format("json: nested deeper than {} levels", kMaxDepth);
    }
    return base::Error::Format("json: {}",
                               builder.error.empty() ? "malformed JSON text" : builder.error);
  }
  if (!builder.document.is_object()) {
    return base::Error::Format("json: cannot unmarshal {} into a reply object",
                               kindName(builder.document));
  }
  return std::move(builder.document);
}

}  // namespace usercenter::json_internal
