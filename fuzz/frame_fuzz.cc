// Frames read from arbitrary bytes re-frame to bytes that read back as the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/codec/proto/header.h"
#include "tarvel/io.h"
#include "tarvel/protocol.h"

namespace {

// Hands out the input in small pieces so that partial reads are exercised.
class BytesReader : public tarvel::Reader {
 public:
  // Keeps a view only, so the bytes passed in must outlive the reader.
  explicit BytesReader(std::string_view data) : data_(data) {}

  base::Result<size_t> Read(std::span<char> buffer) override {
    // Reached at once for empty input, and after the last piece otherwise.
    if (data_.empty()) return tarvel::ErrEOF;
    // A 12-byte input read through a large buffer arrives as 5, 5 and 2 bytes.
    const size_t n = std::min({buffer.size(), data_.size(), size_t{5}});
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// The cast is unchecked: it relies on the protocol's messages carrying this header type.
const tarvel::proto::Header& headerOf(const tarvel::Message& message) {
  return static_cast<const tarvel::proto::Header&>(*message.Header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarvel::Protocol& protocol = *tarvel::GetProtocol();
  BytesReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  // Each pass takes the next frame from the same reader, so one input can hold several. The first
  // decoding error, end of input included, ends the run normally; only a failure after a
  // successful decode aborts.
  for (;;) {
    base::Result<tarvel::MessagePtr> decoded = protocol.DecodeMessage(reader);
    if (!decoded.ok()) return 0;
    std::string frame;
    if (protocol.EncodeMessage(*decoded.value, frame)) std::abort();
    BytesReader again_reader(frame);
    base::Result<tarvel::MessagePtr> again = protocol.DecodeMessage(again_reader);
    if (!again.ok()) std::abort();
    if (!(headerOf(*again.value) == headerOf(*decoded.value))) std::abort();
    if (again.value->Data != decoded.value->Data) std::abort();
    tarvel::PutMessage(std::move(again.value));
  }
}
