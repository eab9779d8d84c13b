#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "merchant/api/pb/api.pb.h"

namespace pb {

// The compact text form of `message`, as the service log writes it: each field that the wire
// form carries (non-zero singular fields, non-empty lists), in field-number order, as
// `name:value ` with one trailing space; an empty message gives "".
//
// Texts are double-quoted with \n, \r, \t, \" and \\ escaped, other printable ASCII as is and
// every other byte as a backslash and three octal digits; numbers in decimal; truth values as
// true or false; enumeration values by name (a number without a name in decimal); a nested
// message as `name:<...> `.
//
// Example: MchInfo{id: 3, name: "m"} gives `id:3 name:"m" `.
std::string CompactTextString(const google::protobuf::Message& message);

// The name of `type`, or its number in decimal when it has none.
std::string String(ChannelType type);

}  // namespace pb
