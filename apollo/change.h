#pragma once

#include <map>
#include <string>

namespace apollo {

// The kind of one item's change.
enum ChangeType : int { kAdd = 0, kModify = 1, kDelete = 2 };

// "ADD", "MODIFY", "DELETE", or "UNKNOW" for any other value.
const char* String(ChangeType type);

struct Change {
  std::string OldValue;  // empty for kAdd
  std::string NewValue;  // empty for kDelete
  apollo::ChangeType ChangeType = kAdd;
};

Change makeAddChange(std::string new_value);
Change makeModifyChange(std::string old_value, std::string new_value);
Change makeDeleteChange(std::string old_value);

// The changes of one fetched release of a namespace, by item key. A delivered event always has
// at least one change.
struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
};

}  // namespace apollo
