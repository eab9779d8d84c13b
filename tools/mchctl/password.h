#pragma once

#include <string>

#include "base/error.h"

namespace mchctl {

// The password in `file` ("-": standard input): its first line, without the line's end ("\n" or
// "\r\n"). So a password never needs to be on the command line, where every user of the host can
// read it. Fails naming the file when it can not be read, and when the password is empty.
base::Result<std::string> ReadPassword(const std::string& file);

}  // namespace mchctl
