/*
 * Gives each Tree::Kind the word that error texts use, as in "expected bool, got string".
 */
#include "base/tree.h"

namespace base {

std::string_view KindName(Tree::Kind kind) {
  switch (kind) {
    case Tree::Kind::kNull:
      return "null";
    case Tree::Kind::kBool:
      return "bool";
    case Tree::Kind::kInt:
      return "int";
    case Tree::Kind::kUint:
      return "uint";
    case Tree::Kind::kDouble:
      return "float";
    case Tree::Kind::kString:
      return "string";
    case Tree::Kind::kList:
      return "list";
    case Tree::Kind::kMap:
      return "map";
  }
  // Reached only by a value outside the enumerators, since the switch handles all eight.
  return "unknown";
}

}  // namespace base
