#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace merchant::log {

// Appends the compact text form of `message` to `out`: every field that the wire form carries,
// in field-number order (each element of a repeated field on its own), as its schema name, ':',
// the value and one space. Texts and bytes are double-quoted with \n, \r, \t, '"' and '\\'
// escaped by a backslash, other printable ASCII as it is and every other byte as a backslash
// and three octal digits; numbers in decimal; truth values as true or false; enumeration values
// by name (a number without a name in decimal); a nested message as "<", its own text form and
// ">". An empty message gives the empty text. Unknown fields are not written.
//
// Example: `user_name:"ann" sex:2 ` for a message with user_name "ann" and sex 2.
void AppendCompactText(std::string& out, const google::protobuf::Message& message);

}  // namespace merchant::log
