/*
 * Names the kinds of change and builds a change of each kind, leaving the side that does not exist
 * empty.
 */
#include "apollo/change.h"

namespace apollo {

const char* String(ChangeType type) {
  switch (type) {
    case kAdd:
      return "ADD";
    case kModify:
      return "MODIFY";
    case kDelete:
      return "DELETE";
  }
  // Reached when the integer behind the enum is none of the three kinds.
  return "UNKNOW";
}

Change makeAddChange(std::string new_value) { return {"", std::move(new_value), kAdd}; }

Change makeModifyChange(std::string old_value, std::string new_value) {
  return {std::move(old_value), std::move(new_value), kModify};
}

Change makeDeleteChange(std::string old_value) { return {std::move(old_value), "", kDelete}; }

}  // namespace apollo
