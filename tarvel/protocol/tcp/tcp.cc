/*
 * Reads and writes frames made of a 4-byte prefix, a big-endian total length, a big-endian header
 * length, the encoded header and the body; the total counts the whole frame. All decoding goes
 * through decodeFrame, which either finishes a frame, fails, or says how many more bytes it needs.
 * DecodeMessage loops on that answer while reading a stream, and DecodeFrame passes it to callers
 * that own the buffer. The installed codec handles only the header; the body passes through
 * unchanged.
 */
#include "tarvel/protocol/tcp/tcp.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "tarvel/codec.h"

namespace tarvel::tcp {
namespace {

// Frames up to this size are read into a buffer of their full size at once.
constexpr size_t kEagerReadSize = 1 << 20;

// Where the prefix ends and where the total length ends.
constexpr size_t kPrefixSize = 4;
constexpr size_t kLengthEnd = 8;

// The bytes are read as unsigned because a negative char would sign-extend and spoil the higher
// bits.
uint32_t readBigEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void appendBigEndian32(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, 4);
}

base::Error noCodec() { return base::Error::New("tarvel.tcp: no codec installed"); }

FrameResult missing(size_t have, size_t need, uint32_t frame_length = 0) {
  FrameResult result;
  result.missing = need - have;
  result.frame_length = frame_length;
  return result;
}

FrameResult failed(FrameFault fault, base::Error error) {
  FrameResult result;
  result.error = std::move(error);
  result.fault = fault;
  return result;
}

// DecodeFrame; when `owner` holds exactly the one frame in `bytes`, its storage becomes the
// body instead of a copy.
FrameResult decodeFrame(std::string_view bytes, std::string* owner) {
  // Each stage waits only for the bytes it inspects, so a wrong magic is reported after 4 bytes.
  // The fourth prefix byte is not examined.
  if (bytes.size() < kPrefixSize) return missing(bytes.size(), kPrefixSize);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (b[0] != kMagic0 || b[1] != kMagic1) {
    return failed(FrameFault::kBadMagic,
                  base::Error::Format("protocol invalid, {}, {}, {}", 4, b[0], b[1]));
  }
  if (b[2] != 0) return failed(FrameFault::kBadType, base::Error::New("protocol type invalid"));
  if (bytes.size() < kLengthEnd) return missing(bytes.size(), kLengthEnd);
  const uint32_t total = readBigEndian32(bytes.data() + kPrefixSize);
  // Both length tests report kBadLength and differ only in their text.
  if (total <= 4) return failed(FrameFault::kBadLength, base::Error::New("message length invalid"));
  if (total < kFrameHeadSize) {
    return failed(FrameFault::kBadLength,
                  base::Error::Format("message length {} too short for a frame", total));
  }
  if (total > kMaxFrameLength) {
    return failed(
        FrameFault::kOverCap,
        base::Error::Format("message length {} exceeds the limit of {}", total, kMaxFrameLength));
  }
  // From here the length is known to be acceptable, so it is reported even though the frame is
  // incomplete. The header length is not looked at until the whole frame is present.
  if (bytes.size() < total) return missing(bytes.size(), total, total);

  const uint32_t header_size = readBigEndian32(bytes.data() + kLengthEnd);
  // The total is at least kFrameHeadSize by now, so the subtraction cannot wrap. A header that
  // fills the rest exactly is accepted and leaves an empty body.
  if (header_size > total - kFrameHeadSize) {
    return failed(
        FrameFault::kBadLength,
        base::Error::Format("header length {} runs past the end of the frame of length {}",
                            header_size, total));
  }
  const Codec* codec = InstalledCodec();
  if (codec == nullptr) return failed(FrameFault::kBadHeader, noCodec());
  FrameResult result;
  result.frame_length = total;
  result.message = GetMessage();
  if (base::Error err =
          codec->Decode(bytes.substr(kFrameHeadSize, header_size), *result.message->Header)) {
    // The message came from the pool and goes back there before the error is returned.
    PutMessage(std::move(result.message));
    return failed(FrameFault::kBadHeader, std::move(err));
  }
  const size_t body_at = kFrameHeadSize + header_size;
  // Reusing the storage needs a buffer that ends with this frame, otherwise bytes of the next one
  // would land in the body. The erase must follow the header decoding, since bytes views the same
  // storage.
  if (owner != nullptr && owner->data() == bytes.data() && owner->size() == total) {
    owner->erase(0, body_at);
    result.message->Data = std::move(*owner);
  } else {
    result.message->Data.assign(bytes.data() + body_at, total - body_at);
  }
  result.consumed = total;
  return result;
}

base::Error streamError(size_t buffered, const base::Error& cause) {
  if (buffered < kPrefixSize) {
    // Only an end with nothing buffered passes through untouched; 1 to 3 buffered bytes turn it
    // into a wrapped ErrUnexpectedEOF.
    if (buffered == 0 && cause.Is(ErrEOF)) return cause;
    const base::Error& text = cause.Is(ErrEOF) ? ErrUnexpectedEOF : cause;
    return text.Wrap("failed to read tcp message prefix");
  }
  if (!cause.Is(ErrEOF)) return cause;
  // An end right after byte 4 or byte 8 gives ErrEOF, while one after 5 or 100 bytes gives
  // ErrUnexpectedEOF.
  return buffered == kPrefixSize || buffered == kLengthEnd ? ErrEOF : ErrUnexpectedEOF;
}

// Returns a value so that the call can initialize the constant at the end of the file.
bool installProtocol() {
  RegisterProtocol(std::make_shared<const Protocol>());
  return true;
}

}  // namespace

base::Result<uint32_t> FrameLength(size_t header_size, size_t body_size) {
  constexpr size_t kMaxContent = UINT32_MAX - kFrameHeadSize;
  // The second comparison runs only when the header fits, so its subtraction cannot wrap, and the
  // two sizes are never added before they are known to fit 32 bits.
  if (header_size > kMaxContent || body_size > kMaxContent - header_size) {
    return base::Error::Format("message too large to frame: header {} bytes, body {} bytes",
                               header_size, body_size);
  }
  return static_cast<uint32_t>(kFrameHeadSize + header_size + body_size);
}

base::Result<MessagePtr> Protocol::DecodeMessage(Reader& source) const {
  std::string frame;
  for (;;) {
    // Decoding restarts at byte 0 on each pass. An empty buffer asks for 4 bytes, the next pass
    // for 4 more, and the third for the rest of the frame. The request never exceeds the current
    // frame, so nothing of the next one is taken from the source.
    FrameResult decoded = decodeFrame(frame, &frame);
    if (decoded.message) return std::move(decoded.message);
    if (decoded.error) return std::move(decoded.error);
    // Large frames grow the buffer as their bytes arrive, so a peer that only announces a large
    // frame cannot make us reserve all of it.
    size_t at = frame.size();
    // With 8 bytes held and a 5 MiB frame announced, the buffer first grows by 1 MiB, then about
    // doubles on each pass until the remainder is smaller.
    frame.resize(at + std::min(decoded.missing, std::max(at, kEagerReadSize)));
    while (at < frame.size()) {
      // Short reads are fine: the inner loop continues at the first unfilled byte. On failure, at
      // counts only the bytes that really arrived, not the resized length.
      base::Result<size_t> read = source.Read(std::span<char>(frame).subspan(at));
      if (!read.ok()) return streamError(at, read.error);
      // A reader that keeps answering with nothing would otherwise spin here forever.
      if (read.value == 0) return streamError(at, ErrNoProgress);
      at += read.value;
    }
  }
}

FrameResult Protocol::DecodeFrame(std::string_view bytes) const {
  return decodeFrame(bytes, nullptr);
}

base::Error Protocol::StreamError(size_t buffered, const base::Error& cause) const {
  return streamError(buffered, cause);
}

base::Error Protocol::EncodeMessage(const Message& message, std::string& buffer) const {
  const Codec* codec = InstalledCodec();
  if (codec == nullptr) return noCodec();
  // Everything that can return an error comes before the first append, which keeps the caller's
  // buffer unchanged on those paths.
  if (message.Header == nullptr) return base::Error::New("failed to encode message: no header");
  base::Result<std::string> header = codec->Encode(*message.Header);
  if (!header.ok()) return header.error.Wrap("failed to encode message");
  base::Result<uint32_t> total = FrameLength(header.value.size(), message.Data.size());
  if (!total.ok()) return total.error;

  buffer.reserve(buffer.size() + total.value);
  const char head[4] = {static_cast<char>(kMagic0), static_cast<char>(kMagic1), 0, 0};
  buffer.append(head, 4);
  appendBigEndian32(buffer, total.value);
  // The cast loses nothing, because FrameLength has already shown that header and body together
  // fit 32 bits.
  appendBigEndian32(buffer, static_cast<uint32_t>(header.value.size()));
  buffer.append(header.value);
  buffer.append(message.Data);
  return {};
}

}  // namespace tarvel::tcp

// Installs the protocol at process start. The build asks the linker for this symbol, so the
// registration is linked into every program that uses this library.
extern "C" {
// A const at namespace scope has internal linkage by default; this declaration makes the symbol
// visible to the linker.
extern const bool tarvel_protocol_tcp_installed;
const bool tarvel_protocol_tcp_installed = tarvel::tcp::installProtocol();
}
