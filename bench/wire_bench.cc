// Wire layer micro-benchmarks.
//
//   build/bin/wire_bench
//
// Header/* compare the hand-written header encoder with protoc's generated code for the same
// schema on a typical call header. Frame/Decode* count heap allocations per decoded frame with
// the pools warm (counter "allocs").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/call_timeout.h"
#include "tarvel/codec/proto/header.h"
#include "tarvel/codec/proto/header.pb.h"
#include "tarvel/io.h"
#include "tarvel/message.h"
#include "tarvel/protocol.h"

namespace {

std::atomic<size_t> allocations{0};

}  // namespace

// Counts every heap allocation of the process.
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

tarvel::proto::Header typicalHeader() {
  tarvel::proto::Header header;
  header.Service = "merchant";
  header.Method = "GetChannelList";
  header.Seq = 123456;
  header.Type = 2;
  header.SetMeta("trace_id", "5f2b9c0d7e1a4b3c");
  header.SetMeta("caller", "backoffice");
  return header;
}

::proto::PBHeader typicalGeneratedHeader() {
  ::proto::PBHeader header;
  header.set_service("merchant");
  header.set_method("GetChannelList");
  header.set_seq(123456);
  header.set_type(2);
  (*header.mutable_metadata())["trace_id"] = "5f2b9c0d7e1a4b3c";
  (*header.mutable_metadata())["caller"] = "backoffice";
  return header;
}

void BM_Header_HandWritten(benchmark::State& state) {
  const tarvel::proto::Header header = typicalHeader();
  tarvel::proto::Header decoded;
  for (auto _ : state) {
    base::Result<std::string> bytes = header.Marshal();
    decoded.Reset();
    base::Error err = decoded.Unmarshal(bytes.value);
    benchmark::DoNotOptimize(err);
  }
  if (!(decoded == header)) state.SkipWithError("round trip changed the header");
}
BENCHMARK(BM_Header_HandWritten);

void BM_Header_Generated(benchmark::State& state) {
  const ::proto::PBHeader header = typicalGeneratedHeader();
  ::proto::PBHeader decoded;
  for (auto _ : state) {
    std::string bytes = header.SerializeAsString();
    bool ok = decoded.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  if (decoded.metadata_size() != 2) state.SkipWithError("round trip changed the header");
}
BENCHMARK(BM_Header_Generated);

// Replays one stored frame forever.
class RepeatingReader : public tarvel::Reader {
 public:
  explicit RepeatingReader(std::string frame) : frame_(std::move(frame)) {}

  base::Result<size_t> Read(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), frame_.size() - position_);
    std::copy_n(frame_.data() + position_, n, buffer.data());
    position_ = (position_ + n) % frame_.size();
    return n;
  }

 private:
  const std::string frame_;
  size_t position_ = 0;
};

// Decodes frames of `header`; with `read_timeout` also reads each one's tarvel_timeout, as the
// server does before it dispatches a call.
void decodeFrames(benchmark::State& state, const tarvel::proto::Header& header,
                  bool read_timeout = false) {
  const tarvel::Protocol& protocol = *tarvel::GetProtocol();
  tarvel::Message message;
  message.Header = header.Clone();
  message.Data.assign(256, 'b');
  std::string frame;
  if (protocol.EncodeMessage(message, frame)) {
    state.SkipWithError("cannot frame");
    return;
  }
  RepeatingReader reader(frame);
  // Warm the pools.
  for (int i = 0; i < 16; ++i) tarvel::PutMessage(protocol.DecodeMessage(reader).value);

  const size_t before = allocations.load();
  for (auto _ : state) {
    base::Result<tarvel::MessagePtr> decoded = protocol.DecodeMessage(reader);
    benchmark::DoNotOptimize(decoded.value.get());
    if (read_timeout) {
      benchmark::DoNotOptimize(
          tarvel::ParseWireTimeout(decoded.value->GetMeta(tarvel::kTimeoutKey)));
    }
    tarvel::PutMessage(std::move(decoded.value));
  }
  const size_t per_frame_allocations = allocations.load() - before;
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(per_frame_allocations),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// A call header without metadata.
tarvel::proto::Header plainHeader() {
  tarvel::proto::Header header;
  header.Service = "merchant";
  header.Method = "GetChannelList";
  header.Seq = 123456;
  header.Type = 2;
  return header;
}

// A call header without metadata and a 256-byte body.
void BM_Frame_Decode(benchmark::State& state) { decodeFrames(state, plainHeader()); }
BENCHMARK(BM_Frame_Decode);

// The same call with its time limit, tarvel_timeout, as its only metadata, which is read: what
// a deadline costs a call on the wire.
void BM_Frame_DecodeWithTimeout(benchmark::State& state) {
  tarvel::proto::Header header = plainHeader();
  header.SetMeta(tarvel::kTimeoutKey, "1000");
  decodeFrames(state, header, true);
}
BENCHMARK(BM_Frame_DecodeWithTimeout);

// The typical header with two metadata entries: each entry is one more map node.
void BM_Frame_DecodeWithMetaData(benchmark::State& state) { decodeFrames(state, typicalHeader()); }
BENCHMARK(BM_Frame_DecodeWithMetaData);

void BM_Frame_Encode(benchmark::State& state) {
  const tarvel::Protocol& protocol = *tarvel::GetProtocol();
  tarvel::Message message;
  message.Header = typicalHeader().Clone();
  message.Data.assign(256, 'b');
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    base::Error err = protocol.EncodeMessage(message, buffer);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_Frame_Encode);

}  // namespace

BENCHMARK_MAIN();
