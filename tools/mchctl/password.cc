#include "tools/mchctl/password.h"

#include <fstream>
#include <iostream>

namespace mchctl {

base::Result<std::string> ReadPassword(const std::string& file) {
  const bool from_stdin = file == "-";
  const std::string name = from_stdin ? "standard input" : file;
  std::ifstream opened;
  if (!from_stdin) {
    opened.open(file);
    if (!opened) return base::Error::Format("password file {}: can not be read", name);
  }
  std::istream& in = from_stdin ? std::cin : opened;
  std::string password;
  if (!std::getline(in, password) && !in.eof()) {
    return base::Error::Format("password from {}: can not be read", name);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) return base::Error::Format("password from {}: empty", name);
  return password;
}

}  // namespace mchctl
