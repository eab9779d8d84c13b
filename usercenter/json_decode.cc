#include "usercenter/json_decode.h"

#include <charconv>

namespace usercenter::json_internal {
namespace {

constexpr int kMaxDepth = 1000;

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

// A SAX consumer that only keeps the parser's error message.
struct ErrorCatcher {
  std::string message;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    size_t bracket = text.find("] ");
    message = bracket == std::string_view::npos ? text : text.substr(bracket + 2);
    return false;
  }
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
  if (!error_) {
    error_ =
        base::Error::Format("json: cannot unmarshal number {} into a map key of type int64", name);
  }
  return false;
}

base::Result<Json> parseObject(std::string_view text) {
  // Decoding recurses once per level, so the nesting depth is bounded.
  bool too_deep = false;
  Json parsed = Json::parse(
      text,
      [&too_deep](int depth, Json::parse_event_t, Json&) {
        too_deep = too_deep || depth > kMaxDepth;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep) return base::Error::Format("json: nested deeper than {} levels", kMaxDepth);
  if (parsed.is_discarded()) {
    ErrorCatcher catcher;
    Json::sax_parse(text, &catcher);
    return base::Error::Format("json: {}",
                               catcher.message.empty() ? "malformed JSON text" : catcher.message);
  }
  if (!parsed.is_object()) {
    return base::Error::Format("json: cannot unmarshal {} into a reply object", kindName(parsed));
  }
  return parsed;
}

}  // namespace usercenter::json_internal
