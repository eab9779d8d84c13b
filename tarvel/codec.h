#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/header.h"
#include "tarvel/message.h"

namespace tarvel {

// Turns values into bytes and back, and makes new messages. Values are protocol-buffer messages
// (call arguments and reply values) or frame headers. A header must be of the kind the codec's
// NewMessage makes (it encodes itself); any other header gives an error.
//
// Thread-safety: implementations hold no per-call state and are used from any number of threads
// at once.
class Codec {
 public:
  virtual ~Codec() = default;

  // Fills `value` from `data`. The value is reset first, so decoding never merges into earlier
  // contents.
  virtual base::Error Decode(std::string_view data, google::protobuf::Message& value) const = 0;
  virtual base::Error Decode(std::string_view data, Header& value) const = 0;

  // The encoded form of `value`; the caller owns the returned bytes.
  virtual base::Result<std::string> Encode(const google::protobuf::Message& value) const = 0;
  virtual base::Result<std::string> Encode(const Header& value) const = 0;
  // Appends the encoding of `value` to `out`; on failure `out` is left as it was. This default
  // appends what Encode gives; codecs may encode in place instead.
  virtual base::Error AppendEncoded(const Header& value, std::string& out) const;
  // Replaces the contents of `out` with the encoding of `value`, reusing its storage; on
  // failure `out` is empty. This default assigns what Encode gives; codecs may encode into
  // `out` instead.
  virtual base::Error EncodeInto(const google::protobuf::Message& value, std::string& out) const;

  // A new message with an empty header and an empty body.
  virtual MessagePtr NewMessage() const = 0;
};

// Installs the process-wide codec, replacing an earlier one. Meant for start-up; safe to call
// from any thread.
void RegisterCodec(std::shared_ptr<const Codec> codec);

// The installed codec; nullptr until RegisterCodec was called. Safe from any thread.
std::shared_ptr<const Codec> GetCodec();

// The same without taking a reference, for the per-frame paths, where threads would contend
// for the reference count. An installed codec lives until the process ends, also once it is
// replaced, so the pointer never dangles. Safe from any thread.
const Codec* InstalledCodec();

}  // namespace tarvel
