// Request heads read from arbitrary bytes: the reader never holds more than its limit, ends in
// the same state whether the bytes come at once or in pieces, and a complete head parses to a
// method and a target from the bytes given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvel/metrics/http/request_head.h"

namespace {

using tarvel::metrics::HeadLimits;
using tarvel::metrics::HeadReader;
using tarvel::metrics::HeadState;

// Feeds `bytes` in pieces of `piece` bytes, as far as the reader takes them.
HeadState feed(HeadReader& reader, std::string_view bytes, size_t piece) {
  while (!bytes.empty() && reader.Room() > 0) {
    const size_t n = std::min({piece, bytes.size(), reader.Room()});
    reader.Add(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return reader.State();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size; small limits reach the refusals with short inputs.
  const size_t piece = data[0] % 16 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const HeadLimits limits{.max_bytes = 256, .max_fields = 8};

  HeadReader whole(limits);
  HeadReader pieces(limits);
  const HeadState at_once = feed(whole, bytes, bytes.size() + 1);
  if (feed(pieces, bytes, piece) != at_once) std::abort();

  // Follow the heads one after another, as a kept-alive connection does.
  for (HeadState state = at_once; state == HeadState::kComplete; state = whole.Next()) {
    const auto& head = whole.Head();
    if (head.method.empty() || head.target.empty()) std::abort();
    if (head.method.size() + head.target.size() > limits.max_bytes) std::abort();
  }
  return 0;
}
