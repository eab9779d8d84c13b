#include "usercenter/validate.h"

#include <algorithm>

#include "usercenter/ascii.h"

namespace usercenter {
namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// Non-empty labels separated by single dots, each of characters that `allowed` accepts.
template <typename Allowed>
bool isDottedLabels(std::string_view text, Allowed allowed) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i - 1] == '.') return false;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isToken(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return isLower(c) || isAsciiDigit(c) || (c >= 'A' && c <= 'Z');
         });
}

bool isEmail(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  auto local_char = [](char c) { return isLower(c) || isAsciiDigit(c) || c == '_' || c == '-'; };
  auto domain_char = [](char c) { return isLower(c) || isAsciiDigit(c) || c == '-'; };
  if (!isDottedLabels(local, local_char) || !isDottedLabels(domain, domain_char)) return false;
  // The domain needs at least two labels, the last of two or more letters.
  size_t last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  std::string_view top = domain.substr(last_dot + 1);
  return top.size() >= 2 && std::all_of(top.begin(), top.end(), isLower);
}

}  // namespace usercenter
