#pragma once

#include <functional>
#include <set>
#include <string>

namespace pb {

// The methods of the merchant service that only read: a call of them may run twice without
// harm, so a caller may try one again on another instance. Login is not one: each call is a
// sign-in of its own at the user centre.
inline std::set<std::string, std::less<>> RetrySafeMethods() {
  return {"GetMchInfo", "GetUserMch", "GetAppList", "GetChannelList"};
}

}  // namespace pb
