/*
 * Turns JSON and YAML text into base::Tree values in two stages: a library parses the text into
 * its own nodes, then a recursive converter walks those and builds the tree. The converters have
 * one failure signal, an empty optional, which stops the whole walk; the public functions turn it,
 * and the parse errors of the libraries, into base::Error results. The readers of mappings also
 * pass the tree through topLevelMap, where a null becomes an empty mapping. parseNamespaceDocument
 * picks one of these readers by the namespace name.
 */
#include "apollo/document.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace apollo {
namespace {

using base::Tree;
using nlohmann::json;

// Bounds the recursion of both converters, and with it the stack they use.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxYAMLNodes = 1'000'000;

// The root has depth 0, so 257 arrays nested in each other still convert, the innermost at depth
// 256, and one more makes the result none. One element that fails discards everything built around
// it.
std::optional<Tree> fromJSON(const json& value, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return Tree();
    case json::value_t::boolean:
      return Tree(value.get<bool>());
    case json::value_t::number_integer:
      return Tree(value.get<int64_t>());
    case json::value_t::number_unsigned: {
      auto number = value.get<uint64_t>();
      // The parser stores a non-negative literal as unsigned. Without this step 5 and -5 would be
      // trees of different kinds; now only values from 9223372036854775808 up stay unsigned.
      if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Tree(static_cast<int64_t>(number));
      }
      return Tree(number);
    }
    case json::value_t::number_float:
      return Tree(value.get<double>());
    case json::value_t::string:
      return Tree(value.get<std::string>());
    case json::value_t::array: {
      Tree::List list;
      list.reserve(value.size());
      for (const json& element : value) {
        auto tree = fromJSON(element, depth + 1);
        if (!tree) return std::nullopt;
        list.push_back(std::move(*tree));
      }
      return Tree(std::move(list));
    }
    case json::value_t::object: {
      Tree::Map map;
      for (const auto& [key, element] : value.items()) {
        auto tree = fromJSON(element, depth + 1);
        if (!tree) return std::nullopt;
        map.emplace(key, std::move(*tree));
      }
      return Tree(std::move(map));
    }
    case json::value_t::binary:
      break;
  }
  return std::nullopt;
}

base::Result<Tree> treeFromJSON(const json& value) {
  auto tree = fromJSON(value, 0);
  if (!tree) return base::Error::New("json: document nested too deeply");
  return std::move(*tree);
}

// from_chars reports success when it stops early, so the comparison of `end` is what refuses
// "12ab". It takes no "0x" prefix and no plus sign; callers strip those first.
template <typename Number>
std::optional<Number> parseWhole(std::string_view text, int base) {
  Number number{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// None means "not an integer", not an error: yamlScalar then tries yamlFloat. So
// 18446744073709551616, one past the unsigned range, becomes a double.
std::optional<Tree> yamlInteger(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
  } else if (digits.starts_with("0o")) {
    base = 8;
  }
  // `text` is not empty here, since a prefix was found. A signed form such as "-0x1F" is no
  // integer, and yamlFloat refuses it too because from_chars stops at the "x", so it ends as text.
  if (base != 10) {
    if (text[0] == '+' || text[0] == '-') return std::nullopt;
    digits.remove_prefix(2);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  auto magnitude = parseWhole<uint64_t>(digits, base);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMaxSigned = std::numeric_limits<int64_t>::max();
  if (!negative) {
    if (*magnitude <= kMaxSigned) return Tree(static_cast<int64_t>(*magnitude));
    return Tree(*magnitude);
  }
  if (*magnitude <= kMaxSigned) return Tree(-static_cast<int64_t>(*magnitude));
  // The magnitude 9223372036854775808 does not fit int64_t, so the smallest value cannot be made
  // by a cast and a negation like the others.
  if (*magnitude == kMaxSigned + 1) return Tree(std::numeric_limits<int64_t>::min());
  return std::nullopt;
}

std::optional<Tree> yamlFloat(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Tree(negative ? -inf : inf);
  }
  // Compared with the whole text, not `body`, so "-.nan" is not a number: its dot passes the next
  // check, but from_chars finds no digits after it.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return Tree(std::numeric_limits<double>::quiet_NaN());
  }
  // from_chars accepts "inf" and "nan" spelled otherwise; the core schema does not.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return std::nullopt;
  }
  double number = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), number);
  // Text left over, as in "1.2.3", and a value outside the range of double, as in "1e999", both
  // give none, and the scalar stays text.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return Tree(negative ? -number : number);
}

Tree yamlScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  // "!" marks a quoted scalar; an explicit !!str keeps the text as well.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Tree(text);
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Tree();
  }
  if (text == "true" || text == "True" || text == "TRUE") return Tree(true);
  if (text == "false" || text == "False" || text == "FALSE") return Tree(false);
  // Integers come first because yamlFloat accepts "12" as well, and a double cannot hold every
  // integer above 2^53.
  if (auto integer = yamlInteger(text)) return std::move(*integer);
  if (auto number = yamlFloat(text)) return std::move(*number);
  return Tree(text);
}

// Declared ahead because it and mergeInto call each other. `budget` is one counter shared by the
// whole walk, merge sources included, so it must be passed on by reference.
std::optional<Tree> fromYAML(const YAML::Node& node, int depth, size_t& budget);

// A plain (unquoted) "<<" key, or one tagged !!merge.
bool isMergeKey(const YAML::Node& key) {
  return key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// Adds to `map` the entries of the merge value `source`, a mapping or a list of mappings, that
// `map` lacks: keys already there win, and with a list the earlier mappings win. Only top-level
// keys are merged; a nested mapping is taken whole. False when `source` is of another kind, or
// too deep or too large.
bool mergeInto(Tree::Map& map, const YAML::Node& source, int depth, size_t& budget) {
  // The source is converted like any other node, so merge keys inside it are already applied, and
  // its nodes are charged to `budget` each time it is merged.
  std::optional<Tree> tree = fromYAML(source, depth + 1, budget);
  if (!tree) return false;
  auto merge = [&map](const Tree& from) {
    if (from.kind() != Tree::Kind::kMap) return false;
    // emplace leaves a present key alone, which gives the precedence. With {a: 1} in `map` and the
    // list [{a: 2, b: 3}, {b: 4, c: 5}], the result is {a: 1, b: 3, c: 5}.
    for (const auto& [key, value] : from.as_map()) map.emplace(key, value);
    return true;
  };
  if (tree->kind() != Tree::Kind::kList) return merge(*tree);
  for (const Tree& element : tree->as_list()) {
    if (!merge(element)) return false;
  }
  return true;
}

// Converts `node`, applying merge keys; none when the document is too deep or too large, or
// holds a merge key whose value is not a mapping or a list of mappings.
std::optional<Tree> fromYAML(const YAML::Node& node, int depth, size_t& budget) {
  // The budget counts visits, not distinct nodes: an alias is walked again wherever it stands. Ten
  // aliases per level over nine levels would mean a billion visits from a short text, which the
  // depth limit alone would not stop.
  if (depth > kMaxDepth || budget == 0) return std::nullopt;
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Tree();
    case YAML::NodeType::Scalar:
      return yamlScalar(node);
    case YAML::NodeType::Sequence: {
      Tree::List list;
      for (const YAML::Node& element : node) {
        auto tree = fromYAML(element, depth + 1, budget);
        if (!tree) return std::nullopt;
        list.push_back(std::move(*tree));
      }
      return Tree(std::move(list));
    }
    case YAML::NodeType::Map: {
      Tree::Map map;
      std::vector<YAML::Node> merged;  // in the order of their keys
      for (const auto& entry : node) {
        // An entry whose key is a sequence, a mapping or null is left out; its value is not
        // visited and costs no budget.
        if (!entry.first.IsScalar()) continue;
        if (isMergeKey(entry.first)) {
          merged.push_back(entry.second);
          continue;
        }
        auto tree = fromYAML(entry.second, depth + 1, budget);
        if (!tree) return std::nullopt;
        map.emplace(entry.first.Scalar(), std::move(*tree));
      }
      // After the mapping's own keys, wherever the merge keys stand, so that those win.
      for (const YAML::Node& source : merged) {
        // With several merge keys in one mapping the earlier one wins, since its entries are in
        // `map` before the next is merged.
        if (!mergeInto(map, source, depth, budget)) return std::nullopt;
      }
      return Tree(std::move(map));
    }
  }
  return std::nullopt;
}

// The top level of a document as the mapping the readers give.
base::Result<Tree> topLevelMap(std::optional<Tree> tree) {
  if (!tree) return base::Error::New("the document is nested too deeply or too large");
  if (tree->is_null()) return Tree(Tree::Map{});
  if (tree->kind() != Tree::Kind::kMap) return base::Error::New("the top level is not a mapping");
  return std::move(*tree);
}

}  // namespace

// A syntax error comes back as a discarded value, so the message is fixed; parseJSONMap lets the
// parser throw and passes on its message.
base::Result<Tree> parseJSON(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::Error::New("json: invalid document");
  return treeFromJSON(value);
}

base::Result<Tree> readFirstJSONValue(std::istream& in) {
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return base::Error::New(e.what());
  }
  return treeFromJSON(value);
}

base::Result<Tree> parseYAMLMap(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    size_t budget = kMaxYAMLNodes;
    return topLevelMap(fromYAML(root, 0, budget));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Error::New(e.msg);
    return base::Error::Format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
}

base::Result<Tree> parseJSONMap(std::string_view text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return base::Error::New(e.what());
  }
  return topLevelMap(fromJSON(value, 0));
}

DocumentKind documentKindOf(std::string_view namespace_name) {
  if (namespace_name.find(".yaml") != std::string_view::npos) return DocumentKind::kYAML;
  if (namespace_name.find(".json") != std::string_view::npos) return DocumentKind::kJSON;
  return DocumentKind::kProperties;
}

base::Result<Tree> parseNamespaceDocument(std::string_view namespace_name,
                                          std::string_view content) {
  // Whatever is not YAML goes to the JSON reader, a properties name too, which is why the caller
  // has to rule that kind out.
  const bool yaml = documentKindOf(namespace_name) == DocumentKind::kYAML;
  base::Result<Tree> tree = yaml ? parseYAMLMap(content) : parseJSONMap(content);
  if (!tree.ok()) {
    return tree.error.Wrap(
        fmt::format("namespace {:?} is not valid {}", namespace_name, yaml ? "YAML" : "JSON"));
  }
  return tree;
}

}  // namespace apollo
