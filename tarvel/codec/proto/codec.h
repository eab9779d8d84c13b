#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/codec.h"
#include "tarvel/header.h"
#include "tarvel/message.h"

namespace tarvel::proto {

// The protocol-buffer codec, installed as the process-wide codec at start. Headers are encoded
// by their own encoder (Header::Marshal/Unmarshal); other messages by the protocol-buffer
// runtime through pooled cachedProtoBuffer objects. Text fields of proto3 messages must hold
// valid UTF-8 on encode and on decode.
//
// Thread-safety: stateless; safe from any number of threads.
class codec final : public tarvel::Codec {
 public:
  base::Error Decode(std::string_view data, google::protobuf::Message& value) const override;
  base::Error Decode(std::string_view data, tarvel::Header& value) const override;
  base::Result<std::string> Encode(const google::protobuf::Message& value) const override;
  base::Result<std::string> Encode(const tarvel::Header& value) const override;
  base::Error AppendEncoded(const tarvel::Header& value, std::string& out) const override;
  base::Error EncodeInto(const google::protobuf::Message& value, std::string& out) const override;
  // A message holding a new, empty proto::Header and an empty body.
  tarvel::MessagePtr NewMessage() const override;
};

}  // namespace tarvel::proto
