#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tarvel/io.h"
#include "tarvel/message.h"

namespace tarvel {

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

  // Required. Appends the frame of `message` to `buffer`. On failure nothing is appended.
  virtual base::Error EncodeMessage(const Message& message, std::string& buffer) const = 0;
};

// Installs the process-wide protocol, replacing an earlier one. Safe from any thread.
void RegisterProtocol(std::shared_ptr<const Protocol> protocol);

// The installed protocol; nullptr until RegisterProtocol was called. Safe from any thread.
std::shared_ptr<const Protocol> GetProtocol();

}  // namespace tarvel
