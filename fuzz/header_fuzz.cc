// Whatever the header decoder accepts re-encodes to bytes that decode to an equal header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvel/codec/proto/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvel::proto::Header header;
  if (header.Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;

  base::Result<std::string> encoded = header.Marshal();
  if (!encoded.ok() || encoded.value.size() != header.Size()) std::abort();
  tarvel::proto::Header again;
  if (again.Unmarshal(encoded.value)) std::abort();
  if (!(again == header)) std::abort();
  return 0;
}
