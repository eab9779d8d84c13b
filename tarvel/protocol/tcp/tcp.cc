#include "tarvel/protocol/tcp/tcp.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "tarvel/codec.h"
#include "tarvel/metrics/server_metrics.h"
#include "tarvel/util/bytepool/bytepool.h"

namespace tarvel::tcp {
namespace {

using bytepool::RatedBytePool;

// Frames up to this size are read into a buffer of their full size at once.
constexpr size_t kEagerReadSize = 1 << 20;

bytepool::RatedBytePool& wordPool() {
  static RatedBytePool* const pool = new RatedBytePool(10240, 4);  // used until exit
  return *pool;
}

// A 4-byte buffer from the pool that goes back on every way out.
class PooledWord {
 public:
  PooledWord() : bytes_(wordPool().Get()) {}
  ~PooledWord() { wordPool().Put(std::move(bytes_)); }
  PooledWord(const PooledWord&) = delete;
  PooledWord& operator=(const PooledWord&) = delete;

  std::span<char> span() { return bytes_; }
  uint8_t operator[](size_t i) const { return static_cast<uint8_t>(bytes_[i]); }

 private:
  RatedBytePool::Bytes bytes_;
};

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

// Reads `size` bytes into `rest`. Large frames grow the buffer as their bytes arrive, so a
// peer that only announces a large frame cannot make us reserve all of it.
base::Error readRest(Reader& source, size_t size, std::string& rest) {
  size_t done = 0;
  while (done < size) {
    const size_t step = std::min(size - done, std::max(done, kEagerReadSize));
    rest.resize(done + step);
    base::Error err = ReadFull(source, std::span<char>(rest).subspan(done));
    if (err) return done > 0 && err.Is(ErrEOF) ? ErrUnexpectedEOF : err;
    done += step;
  }
  return {};
}

// Reads the frame after its prefix: total length, header length, header and body.
base::Result<MessagePtr> decodeRest(Reader& source) {
  PooledWord length_word;
  if (base::Error err = ReadFull(source, length_word.span())) return err;
  const uint32_t total = readBigEndian32(length_word.span().data());
  if (total <= 4) {
    metrics::OnFrameRefused(metrics::FrameRefusal::kBadLength);  // metrics hook
    return base::Error::New("message length invalid");
  }
  if (total < kFrameHeadSize) {
    metrics::OnFrameRefused(metrics::FrameRefusal::kBadLength);  // metrics hook
    return base::Error::Format("message length {} too short for a frame", total);
  }
  if (total > kMaxFrameLength) {
    metrics::OnFrameRefused(metrics::FrameRefusal::kOverCap);  // metrics hook
    return base::Error::Format("message length {} exceeds the limit of {}", total, kMaxFrameLength);
  }

  std::string rest;
  if (base::Error err = readRest(source, total - 8, rest)) return err;
  const uint32_t header_size = readBigEndian32(rest.data());
  if (header_size > rest.size() - 4) {
    metrics::OnFrameRefused(metrics::FrameRefusal::kBadLength);  // metrics hook
    return base::Error::Format("header length {} runs past the end of the frame of length {}",
                               header_size, total);
  }

  const Codec* codec = InstalledCodec();
  if (codec == nullptr) return noCodec();
  MessagePtr message = GetMessage();
  const std::string_view header(rest.data() + 4, header_size);
  if (base::Error err = codec->Decode(header, *message->Header)) {
    PutMessage(std::move(message));
    return err;
  }
  // The body keeps the frame's storage: only the bytes before it are dropped.
  rest.erase(0, 4 + header_size);
  message->Data = std::move(rest);
  return message;
}

bool installProtocol() {
  RegisterProtocol(std::make_shared<const Protocol>());
  return true;
}

}  // namespace

base::Result<uint32_t> FrameLength(size_t header_size, size_t body_size) {
  constexpr size_t kMaxContent = UINT32_MAX - kFrameHeadSize;
  if (header_size > kMaxContent || body_size > kMaxContent - header_size) {
    return base::Error::Format("message too large to frame: header {} bytes, body {} bytes",
                               header_size, body_size);
  }
  return static_cast<uint32_t>(kFrameHeadSize + header_size + body_size);
}

base::Result<MessagePtr> Protocol::DecodeMessage(Reader& source) const {
  PooledWord prefix;
  if (base::Error err = ReadFull(source, prefix.span())) {
    if (err.Is(ErrEOF)) return err;
    return err.Wrap("failed to read tcp message prefix");
  }
  if (prefix[0] != kMagic0 || prefix[1] != kMagic1) {
    metrics::OnFrameRefused(metrics::FrameRefusal::kBadMagic);  // metrics hook
    return base::Error::Format("protocol invalid, {}, {}, {}", 4, prefix[0], prefix[1]);
  }
  if (prefix[2] != 0) {
    metrics::OnFrameRefused(metrics::FrameRefusal::kBadType);  // metrics hook
    return base::Error::New("protocol type invalid");
  }
  return decodeRest(source);
}

base::Error Protocol::EncodeMessage(const Message& message, std::string& buffer) const {
  const Codec* codec = InstalledCodec();
  if (codec == nullptr) return noCodec();
  if (message.Header == nullptr) return base::Error::New("failed to encode message: no header");
  base::Result<std::string> header = codec->Encode(*message.Header);
  if (!header.ok()) return header.error.Wrap("failed to encode message");
  base::Result<uint32_t> total = FrameLength(header.value.size(), message.Data.size());
  if (!total.ok()) return total.error;

  buffer.reserve(buffer.size() + total.value);
  const char head[4] = {static_cast<char>(kMagic0), static_cast<char>(kMagic1), 0, 0};
  buffer.append(head, 4);
  appendBigEndian32(buffer, total.value);
  appendBigEndian32(buffer, static_cast<uint32_t>(header.value.size()));
  buffer.append(header.value);
  buffer.append(message.Data);
  return {};
}

}  // namespace tarvel::tcp

// Installs the protocol at process start. The build asks the linker for this symbol, so the
// registration is linked into every program that uses this library.
extern "C" {
extern const bool tarvel_protocol_tcp_installed;
const bool tarvel_protocol_tcp_installed = tarvel::tcp::installProtocol();
}
