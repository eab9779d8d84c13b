#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

// A generic document value: what YAML, JSON and configuration maps are read into before a
// record is filled from them (see base/record_decoder.h).
//
// A tree is one of null, a truth value, a signed or unsigned 64-bit integer, a floating-point
// number, a text, a list of trees or a map from text keys to trees. It is a plain value: copies
// are deep and independent.
//
// Thread-safety: as for any value type; concurrent reads are safe.
//
// Example:
//   base::Tree::Map server;
//   server["rpc_port"] = 8080;
//   server["db"] = base::Tree::List{base::Tree("merchant")};
//   base::Tree doc(base::Tree::Map{{"server.yaml", base::Tree(std::move(server))}});
class Tree {
 public:
  using List = std::vector<Tree>;
  using Map = std::map<std::string, Tree, std::less<>>;
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kList, kMap };

  Tree() = default;
  Tree(std::nullptr_t) {}              // NOLINT: a null is a tree
  Tree(bool value) : value_(value) {}  // NOLINT
  template <std::signed_integral T>
  Tree(T value) : value_(int64_t{value}) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Tree(T value) : value_(uint64_t{value}) {}  // NOLINT
  Tree(double value) : value_(value) {}                                        // NOLINT
  Tree(std::string value) : value_(std::move(value)) {}                        // NOLINT
  Tree(const char* value) : value_(std::string(value)) {}                      // NOLINT
  Tree(List value) : value_(std::move(value)) {}                               // NOLINT
  Tree(Map value) : value_(std::move(value)) {}                                // NOLINT

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Each accessor REQUIRES that kind() is the matching kind.
  bool as_bool() const { return std::get<bool>(value_); }
  int64_t as_int() const { return std::get<int64_t>(value_); }
  uint64_t as_uint() const { return std::get<uint64_t>(value_); }
  double as_double() const { return std::get<double>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const List& as_list() const { return std::get<List>(value_); }
  const Map& as_map() const { return std::get<Map>(value_); }
  List& as_list() { return std::get<List>(value_); }
  Map& as_map() { return std::get<Map>(value_); }

  friend bool operator==(const Tree& a, const Tree& b) { return a.value_ == b.value_; }

 private:
  // The alternatives are in the order of Kind.
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, List, Map> value_;
};

// The name of a kind as error texts show it: "null", "bool", "int", "uint", "float", "string",
// "list" or "map".
std::string_view KindName(Tree::Kind kind);

}  // namespace base
