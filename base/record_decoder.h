#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/tree.h"

namespace base {

// Fills records from a generic Tree.
//
// A record declares its fields once, with a key per tag name, in a static `Fields()` that
// returns a tuple of base::Field(own name, member pointer, tags). `tags` is a list of
// "tagname:key" pairs separated by blanks; a field without a key under the decoder's tag name
// is matched by its own name. Anything after a "," in a key (as in "yaml:addr,omitempty") is
// not part of the key.
//
// Example:
//   struct EntityMysql {
//     std::string Addr;
//     std::vector<std::string> Db;
//     int64_t MaxOpen = 0;
//     static constexpr auto Fields() {
//       return std::tuple{
//           base::Field("Addr", &EntityMysql::Addr, "yaml:addr"),
//           base::Field("Db", &EntityMysql::Db, "yaml:db"),
//           base::Field("MaxOpen", &EntityMysql::MaxOpen, "yaml:max_open"),
//       };
//     }
//   };
//   struct EntityServer {
//     int64_t RPCPort = 0;
//     std::optional<EntityMysql> Mysql;  // a section: absent unless the document has "mysql"
//     static constexpr auto Fields() {
//       return std::tuple{
//           base::Field("RPCPort", &EntityServer::RPCPort, "yaml:rpc_port json:rpcPort"),
//           base::Field("Mysql", &EntityServer::Mysql, "yaml:mysql"),
//       };
//     }
//   };
//   EntityServer server;
//   base::Error err = base::Decode(tree, "yaml", server);
//
// Rules:
// - A field takes the value of the map key equal to its key; failing that, of a key equal to it
//   without regard to ASCII letter case. Keys that match no field are ignored.
// - A field whose key is absent, or whose value is null, keeps its current value.
// - Numbers convert between the kinds (signed, unsigned, floating point); a fraction given for
//   an integer is cut to its whole part; a value out of the target's range is an error.
// - A text fills only a text, a truth value only a truth value; every other mismatch (a text
//   for a number, a number for a text, a single value for a list, ...) is an error.
// - A list fills a std::vector element by element (the vector is replaced); a map fills a
//   record or a std::map<std::string, T>; a std::optional is given a value when its key is
//   present; a field of type Tree takes the subtree as it is.
// - Decoding goes on after an error, so the other fields are still filled; the result names
//   every failing field by its path, e.g. "'server.yaml.rpc_port' expected integer, got string".

template <typename Record, typename Member>
struct FieldSpec {
  std::string_view name;
  Member Record::*member;
  std::string_view tags;
};

template <typename Record, typename Member>
constexpr FieldSpec<Record, Member> Field(std::string_view name, Member Record::*member,
                                          std::string_view tags = {}) {
  return {name, member, tags};
}

// The key of a field named `name` with `tags` under `tag_name`.
std::string_view FieldKey(std::string_view name, std::string_view tags, std::string_view tag_name);

template <typename T>
concept DecodableRecord = requires {
  T::Fields();
};

// Fills `out` from `tree`, matching record fields by their keys under `tag_name`.
template <typename T>
Error Decode(const Tree& tree, std::string_view tag_name, T& out);

namespace decoder_internal {

// Collects the errors of one Decode.
class Context {
 public:
  explicit Context(std::string_view tag_name) : tag_name_(tag_name) {}
  std::string_view tag_name() const { return tag_name_; }
  void Mismatch(const std::string& path, std::string_view expected, const Tree& got);
  void Fail(const std::string& path, std::string_view text);
  Error Result() const;

 private:
  std::string_view tag_name_;
  std::vector<std::string> errors_;
};

// The entry under `key`: an exact match first, else one equal without regard to ASCII case.
const Tree::Map::value_type* FindKey(const Tree::Map& map, std::string_view key);
std::string ChildPath(const std::string& path, std::string_view key);
std::string IndexPath(const std::string& path, size_t index);

// Integer and floating-point views of a number tree; none for a non-number or a value out of
// [min, max] (fractions are cut first).
std::optional<int64_t> ToSigned(const Tree& tree, int64_t min, int64_t max);
std::optional<uint64_t> ToUnsigned(const Tree& tree, uint64_t max);
std::optional<double> ToDouble(const Tree& tree);
bool IsNumber(const Tree& tree);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsTextMap : std::false_type {};
template <typename T, typename Less>
struct IsTextMap<std::map<std::string, T, Less>> : std::true_type {};

template <typename T>
void DecodeValue(const Tree& tree, T& out, Context& ctx, const std::string& path);

template <typename Record>
void DecodeRecord(const Tree& tree, Record& out, Context& ctx, const std::string& path) {
  if (tree.kind() != Tree::Kind::kMap) return ctx.Mismatch(path, "map", tree);
  const Tree::Map& map = tree.as_map();
  std::apply(
      [&](const auto&... field) {
        auto decodeField = [&](const auto& declared) {
          std::string_view key = FieldKey(declared.name, declared.tags, ctx.tag_name());
          if (const auto* entry = FindKey(map, key)) {
            DecodeValue(entry->second, out.*(declared.member), ctx, ChildPath(path, entry->first));
          }
        };
        (decodeField(field), ...);
      },
      Record::Fields());
}

template <typename T>
void DecodeValue(const Tree& tree, T& out, Context& ctx, const std::string& path) {
  if (tree.is_null()) return;
  if constexpr (std::is_same_v<T, Tree>) {
    out = tree;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (tree.kind() != Tree::Kind::kBool) return ctx.Mismatch(path, "bool", tree);
    out = tree.as_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (!IsNumber(tree)) return ctx.Mismatch(path, "integer", tree);
    auto value = ToSigned(tree, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!value) return ctx.Fail(path, "number out of range");
    out = static_cast<T>(*value);
  } else if constexpr (std::is_integral_v<T>) {
    if (!IsNumber(tree)) return ctx.Mismatch(path, "unsigned integer", tree);
    auto value = ToUnsigned(tree, std::numeric_limits<T>::max());
    if (!value) return ctx.Fail(path, "number out of range");
    out = static_cast<T>(*value);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!IsNumber(tree)) return ctx.Mismatch(path, "float", tree);
    out = static_cast<T>(*ToDouble(tree));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (tree.kind() != Tree::Kind::kString) return ctx.Mismatch(path, "string", tree);
    out = tree.as_string();
  } else if constexpr (IsVector<T>::value) {
    if (tree.kind() != Tree::Kind::kList) return ctx.Mismatch(path, "list", tree);
    const Tree::List& list = tree.as_list();
    T values(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      DecodeValue(list[i], values[i], ctx, IndexPath(path, i));
    }
    out = std::move(values);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    DecodeValue(tree, *out, ctx, path);
  } else if constexpr (IsTextMap<T>::value) {
    if (tree.kind() != Tree::Kind::kMap) return ctx.Mismatch(path, "map", tree);
    for (const auto& [key, value] : tree.as_map()) {
      typename T::mapped_type element{};
      DecodeValue(value, element, ctx, ChildPath(path, key));
      out.insert_or_assign(key, std::move(element));
    }
  } else {
    static_assert(DecodableRecord<T>, "a decoded type needs a static Fields() declaration");
    DecodeRecord(tree, out, ctx, path);
  }
}

}  // namespace decoder_internal

template <typename T>
Error Decode(const Tree& tree, std::string_view tag_name, T& out) {
  decoder_internal::Context ctx(tag_name);
  decoder_internal::DecodeValue(tree, out, ctx, "");
  return ctx.Result();
}

}  // namespace base
