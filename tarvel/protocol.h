#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/io.h"
#include "tarvel/message.h"

namespace tarvel {

// The check of Protocol::DecodeFrame that a frame failed, for readers that count refusals.
enum class FrameFault {
  kNone,       // no error
  kBadMagic,   // the bytes do not start with the protocol's magic
  kBadType,    // the protocol type is not one this protocol speaks
  kBadLength,  // a length field that cannot describe a frame
  kOverCap,    // a total length above the frame size limit
  kBadHeader,  // the header does not decode (or there is no codec to decode it)
};

// What Protocol::DecodeFrame found at the start of a buffer: exactly one of a message, an
// error, or "missing": more bytes are needed before anything can be said.
struct FrameResult {
  MessagePtr message;   // a whole frame was decoded: its request, taken from the message pool
  base::Error error;    // the bytes cannot start a valid frame; the texts are DecodeMessage's
  size_t consumed = 0;  // with a message: the frame's length, to drop from the buffer
  size_t missing = 0;   // with neither: at least this many more bytes are needed
  // The frame's declared total length once it is known and has passed its checks, also while
  // bytes are missing; 0 before.
  uint32_t frame_length = 0;
  // With an error: the check that failed.
  FrameFault fault = FrameFault::kNone;
};

// Carries messages over a byte stream in frames.
//
// Thread-safety: implementations hold no state. DecodeMessage is called for a connection by
// that connection's read loop only; EncodeMessage is called by any number of threads at once,
// each with its own buffer.
class Protocol {
 public:
  virtual ~Protocol() = default;

  // Required. Reads one frame from `source` and returns the request message it carries, taken
  // from the message pool. When the source ends cleanly before a frame, the error is ErrEOF
  // itself (compare with Is), so the caller sees a clean close. After any error the stream
  // position is undefined and the caller stops reading.
  virtual base::Result<MessagePtr> DecodeMessage(Reader& source) const = 0;

  // Required. Decodes the frame at the start of `bytes` in place, with the checks of
  // DecodeMessage in the same order and the same error texts. Called again on the rest of a
  // buffer, it decodes the next frame, so one pass takes every whole frame of a read.
  virtual FrameResult DecodeFrame(std::string_view bytes) const = 0;

  // Required. What DecodeMessage gives when its source fails with `cause` (ErrEOF: it ended)
  // after `buffered` bytes of an unfinished frame have arrived, for readers that use
  // DecodeFrame.
  virtual base::Error StreamError(size_t buffered, const base::Error& cause) const = 0;

  // Required. Appends the frame of `message` to `buffer`. On failure nothing is appended.
  virtual base::Error EncodeMessage(const Message& message, std::string& buffer) const = 0;
};

// Installs the process-wide protocol, replacing an earlier one. Safe from any thread.
void RegisterProtocol(std::shared_ptr<const Protocol> protocol);

// The installed protocol; nullptr until RegisterProtocol was called. Safe from any thread.
std::shared_ptr<const Protocol> GetProtocol();

}  // namespace tarvel
