#include "apollo/change.h"

namespace apollo {

const char* String(ChangeType type) {
  switch (type) {
    case ADD:
      return "ADD";
    case MODIFY:
      return "MODIFY";
    case DELETE:
      return "DELETE";
  }
  return "UNKNOW";
}

Change makeAddChange(std::string new_value) { return {"", std::move(new_value), ADD}; }

Change makeModifyChange(std::string old_value, std::string new_value) {
  return {std::move(old_value), std::move(new_value), MODIFY};
}

Change makeDeleteChange(std::string old_value) { return {std::move(old_value), "", DELETE}; }

}  // namespace apollo
