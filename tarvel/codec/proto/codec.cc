#include "tarvel/codec/proto/codec.h"

#include <memory>
#include <typeinfo>

#include "tarvel/codec/proto/cached_proto_buffer.h"
#include "tarvel/codec/proto/header.h"
#include "tarvel/codec/proto/header.pb.h"

namespace tarvel::proto {
namespace {

// Values with an encoder of their own are frame headers of this package.
const Header* ownEncoder(const tarvel::Header& value) {
  // Header is final: comparing the type is enough, and much cheaper than a cast.
  return typeid(value) == typeid(Header) ? static_cast<const Header*>(&value) : nullptr;
}

base::Error noOwnEncoder() {
  return base::Error::New("proto: header type has no encoder of its own");
}

bool installCodec() {
  // Builds "header.proto" in the runtime's generated pool now rather than on first use.
  ::proto::PBHeader::descriptor();
  tarvel::RegisterCodec(std::make_shared<const codec>());
  return true;
}

}  // namespace

base::Error codec::Decode(std::string_view data, google::protobuf::Message& value) const {
  // The runtime's parse replaces the contents; after a failure nothing of them is kept either.
  base::Error err = UnmarshalInto(data, value);
  if (err) value.Clear();
  return err;
}

base::Error codec::Decode(std::string_view data, tarvel::Header& value) const {
  value.Reset();
  if (ownEncoder(value) == nullptr) return noOwnEncoder();
  return static_cast<Header&>(value).Unmarshal(data);
}

base::Result<std::string> codec::Encode(const google::protobuf::Message& value) const {
  CachedProtoBufferPtr buffer = GetCachedProtoBuffer();
  base::Result<std::string> out = buffer->Marshal(value);
  PutCachedProtoBuffer(std::move(buffer));
  return out;
}

base::Error codec::EncodeInto(const google::protobuf::Message& value, std::string& out) const {
  return MarshalInto(value, out);
}

base::Result<std::string> codec::Encode(const tarvel::Header& value) const {
  const Header* header = ownEncoder(value);
  if (header == nullptr) return noOwnEncoder();
  return header->Marshal();
}

base::Error codec::AppendEncoded(const tarvel::Header& value, std::string& out) const {
  const Header* header = ownEncoder(value);
  if (header == nullptr) return noOwnEncoder();
  header->AppendTo(out);
  return {};
}

tarvel::MessagePtr codec::NewMessage() const {
  auto message = std::make_unique<tarvel::Message>();
  message->Header = std::make_unique<Header>();
  return message;
}

}  // namespace tarvel::proto

// Installs the codec at process start. The build asks the linker for this symbol, so the
// registration is linked into every program that uses this library.
extern "C" {
extern const bool tarvel_codec_proto_installed;
const bool tarvel_codec_proto_installed = tarvel::proto::installCodec();
}
