// Any bytes, as an entry's message and field, must give one line of valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "merchant/pkg/log/encoder.h"
#include "merchant/pkg/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace merchant::log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Field fields[] = {{text, text}, {"n", static_cast<int64_t>(size)}};
  std::string line;
  EncodeEntry(initEncoderConfig(), {Level::kError, Clock::now(), text, nullptr}, fields, line);
  if (line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (!nlohmann::json::accept(std::string_view(line).substr(0, line.size() - 1))) std::abort();
  return 0;
}
