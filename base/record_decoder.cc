/*
 * Holds the parts of the decoder that do not depend on the record type. For each field the
 * templates get a key from FieldKey, look it up with FindKey and convert numbers through the
 * range-checked To functions. Failures are gathered in a Context while decoding goes on, and
 * Result joins them into one Error at the end.
 */
#include "base/record_decoder.h"

#include <fmt/format.h>

#include <cmath>

namespace base {

// The first pair with the wanted tag name wins: for "yaml:rpc_port json:rpcPort" and "json" the
// result is "rpcPort". The returned view points into `name` or `tags`, so their text must outlive
// it.
std::string_view FieldKey(std::string_view name, std::string_view tags, std::string_view tag_name) {
  while (!tags.empty()) {
    size_t end = tags.find(' ');
    std::string_view pair = tags.substr(0, end);
    tags = end == std::string_view::npos ? std::string_view() : tags.substr(end + 1);
    // The size test keeps the index in range, and the colon test keeps "yaml" from matching a
    // longer tag name such as "yamlx:addr".
    if (pair.size() > tag_name.size() && pair.starts_with(tag_name) &&
        pair[tag_name.size()] == ':') {
      std::string_view key = pair.substr(tag_name.size() + 1);
      key = key.substr(0, key.find(','));
      // A pair like "yaml:,omitempty" has an empty key and falls back to the field's own name.
      return key.empty() ? name : key;
    }
  }
  return name;
}

namespace decoder_internal {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z are compared as they are, so non-ASCII letters match only exactly.
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void Context::Mismatch(const std::string& path, std::string_view expected, const Tree& got) {
  Fail(path, fmt::format("expected {}, got {}", expected, KindName(got.kind())));
}

void Context::Fail(const std::string& path, std::string_view text) {
  errors_.push_back(fmt::format("'{}' {}", path, text));
}

Error Context::Result() const {
  if (errors_.empty()) return Error();
  return Error::Format("{} error(s) decoding: {}", errors_.size(), fmt::join(errors_, "; "));
}

// When several keys differ from `key` only in case, the first in the map's order is taken. The
// pointer refers into `map`; callers use the entry's own spelling for error paths.
const Tree::Map::value_type* FindKey(const Tree::Map& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) return &*it;
  for (const auto& entry : map) {
    if (equalFoldASCII(entry.first, key)) return &entry;
  }
  return nullptr;
}

// The root path is empty, so a top-level key gets no leading dot: "db", then "db[1]" from
// IndexPath.
std::string ChildPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string IndexPath(const std::string& path, size_t index) {
  return fmt::format("{}[{}]", path, index);
}

bool IsNumber(const Tree& tree) {
  Tree::Kind kind = tree.kind();
  return kind == Tree::Kind::kInt || kind == Tree::Kind::kUint || kind == Tree::Kind::kDouble;
}

// Integers beyond 2^53 may be rounded.
std::optional<double> ToDouble(const Tree& tree) {
  switch (tree.kind()) {
    case Tree::Kind::kInt:
      return static_cast<double>(tree.as_int());
    case Tree::Kind::kUint:
      return static_cast<double>(tree.as_uint());
    case Tree::Kind::kDouble:
      return tree.as_double();
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> ToSigned(const Tree& tree, int64_t min, int64_t max) {
  switch (tree.kind()) {
    case Tree::Kind::kInt:
      if (tree.as_int() < min || tree.as_int() > max) return std::nullopt;
      return tree.as_int();
    case Tree::Kind::kUint:
      // Only the upper bound is tested: callers pass the limits of a signed type, so `min` is
      // never above zero.
      if (tree.as_uint() > static_cast<uint64_t>(max)) return std::nullopt;
      return static_cast<int64_t>(tree.as_uint());
    case Tree::Kind::kDouble: {
      // Cuts toward zero, so -2.7 becomes -2. The negated test below also turns away NaN, for
      // which every comparison is false, before the cast, which is undefined for values that do
      // not fit.
      double whole = std::trunc(tree.as_double());
      // 2^63 is exact as a double; every whole double below it fits in int64.
      if (!(whole >= -0x1p63 && whole < 0x1p63)) return std::nullopt;
      auto value = static_cast<int64_t>(whole);
      if (value < min || value > max) return std::nullopt;
      return value;
    }
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> ToUnsigned(const Tree& tree, uint64_t max) {
  switch (tree.kind()) {
    case Tree::Kind::kInt:
      // The sign is tested before the cast, which would turn -1 into 2^64 - 1.
      if (tree.as_int() < 0 || static_cast<uint64_t>(tree.as_int()) > max) return std::nullopt;
      return static_cast<uint64_t>(tree.as_int());
    case Tree::Kind::kUint:
      if (tree.as_uint() > max) return std::nullopt;
      return tree.as_uint();
    case Tree::Kind::kDouble: {
      // -0.5 is cut to negative zero, which passes the test below and gives 0; -1 and 2^64 do not
      // pass.
      double whole = std::trunc(tree.as_double());
      if (!(whole >= 0 && whole < 0x1p64)) return std::nullopt;
      auto value = static_cast<uint64_t>(whole);
      if (value > max) return std::nullopt;
      return value;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace decoder_internal
}  // namespace base
