#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Decoding of the user centre's JSON replies into records.
//
// Rules:
// - object members are matched to a record's members by name without regard to ASCII letter
//   case; when several members match one field, the last one in the text wins;
// - members the record does not have are ignored; a member the text lacks, or a null, leaves
//   its field as it was (a null empties a list or map);
// - a value whose JSON type does not fit its field leaves that field as it was and makes the
//   decoding fail, but the other members are still decoded; the first such failure is reported;
// - text that is not well-formed JSON, whose top level is not an object, or that is nested
//   more than 1000 levels deep, fails with nothing decoded.
//
// A record takes part by declaring its members once, in a function found by argument-dependent
// lookup:
//   template <typename Visit>
//   void jsonMembers(Resp& r, Visit&& visit) {
//     visit("status", r.Status);
//     visit("msg", r.Msg);
//   }
// Field types: int32_t, int64_t, std::string, nlohmann::json (any value; numbers are held as
// doubles), std::vector<T>, std::map<std::string, T>, std::map<int64_t, T> (member names are
// the decimal keys) and records.

namespace usercenter {

namespace json_internal {

// Objects parsed by parseObject hold every member in the order of the text, a repeated name as
// often as it occurs; they are walked in order, never searched by name.
using Json = nlohmann::ordered_json;

bool equalsIgnoringCase(std::string_view a, std::string_view b);

template <typename T>
concept Record = requires(T& record) {
  jsonMembers(record, [](std::string_view, auto&) {});
};

// Holds the path to the value being decoded and the first type mismatch.
class Decoder {
 public:
  const base::Error& error() const { return error_; }

  void decode(const Json& in, int64_t& out);
  void decode(const Json& in, int32_t& out);
  void decode(const Json& in, std::string& out);
  void decode(const Json& in, nlohmann::json& out);

  template <typename T>
  void decode(const Json& in, std::vector<T>& out) {
    if (in.is_null()) return out.clear();
    if (!in.is_array()) return mismatch(in, "array");
    out.clear();
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) decode(in[i], out[i]);
  }

  template <typename T, typename Compare>
  void decode(const Json& in, std::map<std::string, T, Compare>& out) {
    if (in.is_null()) return out.clear();
    if (!in.is_object()) return mismatch(in, "object");
    for (const auto& [name, value] : in.items()) {
      T decoded{};
      decode(value, decoded);
      out.insert_or_assign(name, std::move(decoded));
    }
  }

  template <typename T>
  void decode(const Json& in, std::map<int64_t, T>& out) {
    if (in.is_null()) return out.clear();
    if (!in.is_object()) return mismatch(in, "object");
    for (const auto& [name, value] : in.items()) {
      int64_t key = 0;
      if (!parseKey(name, key)) continue;
      T decoded{};
      decode(value, decoded);
      out.insert_or_assign(key, std::move(decoded));
    }
  }

  template <Record T>
  void decode(const Json& in, T& out) {
    if (in.is_null()) return;
    if (!in.is_object()) return mismatch(in, "object");
    for (const auto& item : in.items()) {
      const std::string& name = item.key();
      const Json& value = item.value();
      bool matched = false;
      jsonMembers(out, [&](std::string_view field, auto& target) {
        if (matched || !equalsIgnoringCase(field, name)) return;
        matched = true;
        path_.push_back(field);
        decode(value, target);
        path_.pop_back();
      });
    }
  }

 private:
  void mismatch(const Json& in, std::string_view type);
  bool parseKey(const std::string& name, int64_t& key);

  std::vector<std::string_view> path_;
  base::Error error_;
};

// Parses `text`, keeping every member of each object in text order; fails on text that is not
// well-formed JSON, not an object or nested too deeply.
base::Result<Json> parseObject(std::string_view text);

}  // namespace json_internal

// Decodes the JSON object `text` into `out` by the rules above.
template <typename T>
base::Error DecodeJson(std::string_view text, T& out) {
  auto parsed = json_internal::parseObject(text);
  if (!parsed.ok()) return parsed.error;
  json_internal::Decoder decoder;
  decoder.decode(parsed.value, out);
  return decoder.error();
}

}  // namespace usercenter
