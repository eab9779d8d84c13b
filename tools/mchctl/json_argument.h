#pragma once

#include <string>

#include "base/error.h"

namespace google::protobuf {
class Message;
}

namespace mchctl {

// Fills `arg` from `json` in protobuf's JSON mapping. An object key that names no field of
// its message (also in a nested message, single or in a list) fails with an error that names the
// key and the message's fields, e.g.
//   unknown field "nme" of pb.ArgMch; its fields: name
// Other faults keep protobuf's description of the problem.
base::Error ParseArgument(const std::string& json, google::protobuf::Message* arg);

}  // namespace mchctl
