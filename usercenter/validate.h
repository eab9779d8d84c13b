#pragma once

#include <string_view>

namespace usercenter {

// True for exactly 32 ASCII letters or digits: ^[0-9a-zA-Z]{32}$
bool isToken(std::string_view text);

// True for a lower-case e-mail address:
// ^[_a-z0-9-]+(\.[_a-z0-9-]+)*@[a-z0-9-]+(\.[a-z0-9-]+)*(\.[a-z]{2,})$
// Matched by hand, in linear time, so that no input can exhaust the stack.
bool isEmail(std::string_view text);

}  // namespace usercenter
