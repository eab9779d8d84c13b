/*
 * Turns an errno value into the system's message, lowering its first letter so that it fits inside
 * a longer sentence.
 */
#include "tarvel/util/errno_text.h"

#include <cctype>
#include <cstring>

namespace tarvel::util {

std::string ErrnoText(int error) {
  char buffer[256];
  // This strerror_r returns the text, which need not be in buffer, so the result is what counts.
  std::string text = strerror_r(error, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tarvel::util
