#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/io.h"
#include "tarvel/message.h"
#include "tarvel/protocol.h"

namespace tarvel::tcp {

// Frame layout, all integers unsigned big-endian:
//
//   offset 0   2 bytes  magic AC DF
//   offset 2   1 byte   protocol type, always 0
//   offset 3   1 byte   reserved, written as 0 and never examined
//   offset 4   4 bytes  total length L of the frame, these 12 bytes included
//   offset 8   4 bytes  header length H
//   offset 12  H bytes  the header (tarvel::proto::Header encoding)
//   then       L-12-H   the body, the message's Data
//
// Example: header 0A 01 53 12 01 4D 28 01 30 0C with an empty body frames as
//   AC DF 00 00  00 00 00 16  00 00 00 0A  <the ten header bytes>.
inline constexpr uint8_t kMagic0 = 0xAC;
inline constexpr uint8_t kMagic1 = 0xDF;
inline constexpr size_t kFrameHeadSize = 12;

// Frames declaring a larger total length are refused before any memory is reserved for them.
inline constexpr uint32_t kMaxFrameLength = 64u << 20;

// The frame protocol, installed as the process-wide protocol at start.
//
// DecodeFrame checks, in this order: the prefix (magic, then protocol type), the total length
// (more than 4, at least 12, at most kMaxFrameLength), then, once the whole frame is there, the
// header length against the frame and the header itself. The header is decoded from the
// buffer in place and the body copied into the message.
//
// DecodeMessage runs the same checks, reading only the bytes of one frame: the prefix, the
// total length, then the rest of the frame into the buffer that becomes the body's storage, so
// a frame costs one allocation. Frames above 1 MiB grow that buffer as their bytes arrive
// instead of reserving it all up front.
//
// StreamError gives ErrEOF itself at a clean end (between frames, and also right after the
// prefix or right after the total length), "unexpected EOF" at an end inside a field, and
// inside the prefix every failure wrapped as "failed to read tcp message prefix: <cause>";
// later failures pass unchanged.
//
// Thread-safety: stateless; see tarvel::Protocol.
class Protocol final : public tarvel::Protocol {
 public:
  base::Result<MessagePtr> DecodeMessage(Reader& source) const override;
  FrameResult DecodeFrame(std::string_view bytes) const override;
  base::Error StreamError(size_t buffered, const base::Error& cause) const override;
  base::Error EncodeMessage(const Message& message, std::string& buffer) const override;
};

// The total length of a frame with a header of `header_size` bytes and a body of `body_size`
// bytes; fails when it does not fit the 32-bit length field.
base::Result<uint32_t> FrameLength(size_t header_size, size_t body_size);

}  // namespace tarvel::tcp
