// Messages the codec accepts from arbitrary bytes encode again and decode to the same message,
// the codec refuses nothing that the protocol-buffer runtime itself accepts, and decoding never
// makes the runtime log.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "merchant/api/pb/api.pb.h"
#include "tarvel/codec.h"
#include "tarvel/codec/proto/header.pb.h"

namespace {

bool runtime_logged = false;

void noteLog(google::protobuf::LogLevel, const char*, int, const std::string&) {
  runtime_logged = true;
}

template <typename T>
void roundTrip(const tarvel::Codec& codec, std::string_view data) {
  T decoded;
  runtime_logged = false;
  const bool refused = !codec.Decode(data, decoded).ok();
  if (runtime_logged) std::abort();
  if (refused) {
    T runtime;
    if (runtime.ParseFromArray(data.data(), static_cast<int>(data.size()))) std::abort();
    return;
  }
  base::Result<std::string> encoded = codec.Encode(decoded);
  if (!encoded.ok()) std::abort();
  T again;
  if (codec.Decode(encoded.value, again)) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(decoded, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(noteLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarvel::Codec& codec = *tarvel::GetCodec();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  roundTrip<pb::ChannelList>(codec, bytes);
  roundTrip<pb::UserInfo>(codec, bytes);
  roundTrip<::proto::PBHeader>(codec, bytes);
  return 0;
}
