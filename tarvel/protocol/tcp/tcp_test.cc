/*
 * Tests the frame protocol through the instance that GetProtocol returns, so they rely on its
 * being installed at start. Input comes from an in-memory Reader that hands out small pieces,
 * which makes fields and bodies span several reads. Malformed inputs go through both DecodeMessage
 * and DecodeFrame, which must agree on the error text. Encoding is compared with literal frames
 * and must append to the caller's buffer. The last test swaps the process-wide codec, which the
 * other tests share, and puts the real one back.
 */
#include "tarvel/protocol/tcp/tcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tarvel/codec.h"
#include "tarvel/io.h"
#include "tarvel/protocol.h"

namespace {

using ::testing::StartsWith;

// Takes ints so that values above 0x7F can stand in braces without a narrowing error where char is
// signed. Zero bytes are kept, since the string grows by push_back and is not read from a C
// string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Hands out `data` at most `chunk` bytes per read, then fails with `end` (EOF by default).
class StringReader : public tarvel::Reader {
 public:
  // The default piece of 3 bytes is smaller than the 4-byte fields of a frame, so none of them can
  // be filled by a single read.
  explicit StringReader(std::string data, size_t chunk = 3, base::Error end = tarvel::ErrEOF)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}

  base::Result<size_t> Read(std::span<char> buffer) override {
    // The end is reported only by a read that finds nothing left, not along with the last bytes,
    // and again by each read after it.
    if (position_ == data_.size()) return end_;
    // Example: with 22 bytes held and a piece size of 3, a 4-byte buffer gets 3 bytes, and a
    // second read for the byte still wanted gets 1.
    const size_t n = std::min({buffer.size(), chunk_, data_.size() - position_});
    std::copy_n(data_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }

 private:
  const std::string data_;
  const size_t chunk_;
  const base::Error end_;
  size_t position_ = 0;
};

// The round-trip test expects service S, method M, seq 1 and type 12 from these ten bytes.
const std::string kCallHeader = bytes({0x0A, 0x01, 0x53, 0x12, 0x01, 0x4D, 0x28, 0x01, 0x30, 0x0C});
// The total length 0x16 is 22, the 12 head bytes plus the 10 header bytes, which leaves 22 - 12 -
// 10 = 0 for the body.
const std::string kCallFrame =
    bytes({0xAC, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x0A}) + kCallHeader;
const std::string kEmptyFrame =
    bytes({0xAC, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00});

// The reference owns nothing, so it is good only while the protocol stays installed.
const tarvel::Protocol& protocol() { return *tarvel::GetProtocol(); }

// Decodes the first frame only; whatever follows it in the data is dropped together with the
// reader.
base::Result<tarvel::MessagePtr> decode(std::string data) {
  StringReader reader(std::move(data));
  return protocol().DecodeMessage(reader);
}

TEST(FrameTest, InstalledAtStart) {
  ASSERT_NE(tarvel::GetProtocol(), nullptr);
  // The cast gives null for a protocol of another class, so this checks which one is installed and
  // not just that there is one.
  EXPECT_NE(dynamic_cast<const tarvel::tcp::Protocol*>(tarvel::GetProtocol().get()), nullptr);
}

TEST(FrameTest, CallFrameRoundTrips) {
  base::Result<tarvel::MessagePtr> decoded = decode(kCallFrame);
  ASSERT_TRUE(decoded.ok()) << decoded.error.text();
  const tarvel::Message& message = *decoded.value;
  EXPECT_EQ(message.GetService(), "S");
  EXPECT_EQ(message.GetMethod(), "M");
  EXPECT_EQ(message.GetSeq(), 1u);
  EXPECT_EQ(message.GetType(), 12u);
  EXPECT_EQ(message.Data, "");

  // Starting from a non-empty buffer shows that the frame is appended. It must also match the
  // input byte for byte, so decoding and encoding again may not reorder or add header fields.
  std::string out = "kept";
  ASSERT_TRUE(protocol().EncodeMessage(message, out).ok());
  EXPECT_EQ(out, "kept" + kCallFrame);
}

TEST(FrameTest, EmptyMessageFramesAsTwelveBytes) {
  // With nothing set, the header encodes to no bytes at all, so the total length is 12 + 0 + 0 =
  // 12.
  tarvel::MessagePtr message = tarvel::GetMessage();
  std::string out;
  ASSERT_TRUE(protocol().EncodeMessage(*message, out).ok());
  EXPECT_EQ(out, kEmptyFrame);

  base::Result<tarvel::MessagePtr> decoded = decode(kEmptyFrame);
  ASSERT_TRUE(decoded.ok()) << decoded.error.text();
  EXPECT_EQ(decoded.value->GetService(), "");
  // Metadata that was not sent reads as null and not as an empty collection.
  EXPECT_EQ(decoded.value->GetMetaData(), nullptr);
  EXPECT_EQ(decoded.value->Data, "");
}

TEST(FrameTest, BodyFollowsHeaderAndFramesAreReadInTurn) {
  tarvel::MessagePtr message = tarvel::GetMessage();
  message->SetService("svc");
  message->SetMeta("k", "v");
  // The zero byte at the end shows that the body's extent comes from the frame lengths and not
  // from a terminator: all 1001 bytes must return.
  message->Data = std::string(1000, 'b') + std::string(1, '\0');
  std::string stream;
  ASSERT_TRUE(protocol().EncodeMessage(*message, stream).ok());
  ASSERT_TRUE(protocol().EncodeMessage(*message, stream).ok());

  // One reader serves both frames, so the second decodes only if the first call took exactly its
  // own bytes and none of the next frame's.
  StringReader reader(stream, 7);
  for (int i = 0; i < 2; ++i) {
    base::Result<tarvel::MessagePtr> decoded = protocol().DecodeMessage(reader);
    ASSERT_TRUE(decoded.ok()) << decoded.error.text();
    EXPECT_EQ(decoded.value->GetService(), "svc");
    EXPECT_EQ(decoded.value->GetMeta("k"), "v");
    EXPECT_EQ(decoded.value->Data, message->Data);
  }
  // The stream now ends exactly between frames, the one place before a prefix where the error must
  // be the bare ErrEOF.
  base::Result<tarvel::MessagePtr> end = protocol().DecodeMessage(reader);
  EXPECT_TRUE(end.error == tarvel::ErrEOF);
  EXPECT_EQ(end.value, nullptr);
}

TEST(FrameTest, LargeFramesAreReadAsTheyArrive) {
  tarvel::MessagePtr message = tarvel::GetMessage();
  message->SetMethod("big");
  // 3 MiB is above the 1 MiB from which the buffer grows as bytes arrive. The differing last byte
  // would show a tail that was lost or filled in wrongly.
  message->Data.assign(3 << 20, 'x');
  message->Data.back() = 'y';
  std::string frame;
  ASSERT_TRUE(protocol().EncodeMessage(*message, frame).ok());

  StringReader whole(frame, 1 << 16);
  base::Result<tarvel::MessagePtr> decoded = protocol().DecodeMessage(whole);
  ASSERT_TRUE(decoded.ok()) << decoded.error.text();
  EXPECT_EQ(decoded.value->GetMethod(), "big");
  EXPECT_EQ(decoded.value->Data, message->Data);

  // Cut inside the first block, exactly after it, and inside a later one.
  for (size_t cut : {size_t{100}, size_t{8 + (1 << 20)}, size_t{2 << 20}}) {
    SCOPED_TRACE(cut);
    // In the second cut the 8 bytes are the prefix and the total length, so the stream ends after
    // exactly 1 MiB of what follows them. That end falls between two blocks but still inside the
    // frame, and must not pass for a clean EOF.
    StringReader short_reader(frame.substr(0, cut), 1 << 16);
    base::Result<tarvel::MessagePtr> failed = protocol().DecodeMessage(short_reader);
    EXPECT_TRUE(failed.error == tarvel::ErrUnexpectedEOF) << failed.error.text();
  }
}

TEST(FrameTest, ReservedByteIsIgnored) {
  std::string frame = kEmptyFrame;
  // All bits are set, so a check on any one of them would make the decoding fail.
  frame[3] = static_cast<char>(0xFF);
  EXPECT_TRUE(decode(frame).ok());
}

// Rows with the fault kNone are inputs that merely end too early. DecodeFrame reports no error of
// its own for them, so their text comes from StreamError.
TEST(FrameTest, DecodingErrors) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    tarvel::FrameFault fault;  // what decoding in place names as the failed check
  };
  const std::string prefix = bytes({0xAC, 0xDF, 0x00, 0x00});
  // Writes only the low 16 bits of each length, so both must stay below 65536. Example:
  // lengths(30, 2) gives the prefix, then 00 00 00 1E and 00 00 00 02.
  auto lengths = [&](uint32_t total, uint32_t header) {
    return prefix + bytes({0, 0, static_cast<int>(total >> 8), static_cast<int>(total & 0xFF), 0, 0,
                           static_cast<int>(header >> 8), static_cast<int>(header & 0xFF)});
  };
  // The numbers in the texts are decimal: G and E are 71 and 69, and 04 00 00 01 is 67108865, one
  // above the limit. In the overflow row, 12 + 4294967295 would wrap to 11 in 32 bits and seem to
  // fit a frame of 12, so the check must not rest on such a sum.
  const Case kCases[] = {
      {"prefix cut after two bytes", bytes({0xAC, 0xDF}),
       "failed to read tcp message prefix: unexpected EOF", tarvel::FrameFault::kNone},
      {"text line", "GET / HTTP/1.1\r\n", "protocol invalid, 4, 71, 69",
       tarvel::FrameFault::kBadMagic},
      {"second magic byte", bytes({0xAC, 0xDE, 0, 0}), "protocol invalid, 4, 172, 222",
       tarvel::FrameFault::kBadMagic},
      {"protocol type", bytes({0xAC, 0xDF, 0x01, 0x00}), "protocol type invalid",
       tarvel::FrameFault::kBadType},
      {"no total length", prefix, "EOF", tarvel::FrameFault::kNone},
      {"total length cut", prefix + bytes({0, 0}), "unexpected EOF", tarvel::FrameFault::kNone},
      {"total length 0", prefix + bytes({0, 0, 0, 0}), "message length invalid",
       tarvel::FrameFault::kBadLength},
      {"total length 4", prefix + bytes({0, 0, 0, 4}), "message length invalid",
       tarvel::FrameFault::kBadLength},
      {"total length 5", prefix + bytes({0, 0, 0, 5, 0}), "message length 5 too short for a frame",
       tarvel::FrameFault::kBadLength},
      {"total length 11", prefix + bytes({0, 0, 0, 11, 0, 0, 0}),
       "message length 11 too short for a frame", tarvel::FrameFault::kBadLength},
      {"over the limit", prefix + bytes({0x04, 0x00, 0x00, 0x01}),
       "message length 67108865 exceeds the limit of 67108864", tarvel::FrameFault::kOverCap},
      {"largest length field", prefix + bytes({0xFF, 0xFF, 0xFF, 0xFF}),
       "message length 4294967295 exceeds the limit of 67108864", tarvel::FrameFault::kOverCap},
      {"header past the frame", lengths(12, 1),
       "header length 1 runs past the end of the frame of length 12",
       tarvel::FrameFault::kBadLength},
      {"header length overflows", prefix + bytes({0, 0, 0, 12, 0xFF, 0xFF, 0xFF, 0xFF}),
       "header length 4294967295 runs past the end of the frame of length 12",
       tarvel::FrameFault::kBadLength},
      {"frame cut", lengths(30, 2) + bytes({0x0A, 0x00}), "unexpected EOF",
       tarvel::FrameFault::kNone},
      {"frame missing after lengths", prefix + bytes({0, 0, 0, 30}), "EOF",
       tarvel::FrameFault::kNone},
      {"header does not decode", lengths(13, 1) + bytes({0x0C}),
       "proto: Header: wiretype end group for non-group", tarvel::FrameFault::kBadHeader},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<tarvel::MessagePtr> decoded = decode(c.input);
    EXPECT_EQ(decoded.error.text(), c.error);
    EXPECT_EQ(decoded.value, nullptr);
    // Decoding in place says the same, the end of the input counted as the end of the stream.
    tarvel::FrameResult in_place = protocol().DecodeFrame(c.input);
    EXPECT_EQ(in_place.message, nullptr);
    // No message and no error means that more bytes are wanted, and StreamError then judges an end
    // at that point. Examples: 2 bytes give the wrapped prefix error, 4 give EOF, and 6 give
    // unexpected EOF. The conditional makes a temporary, which the const reference keeps alive.
    const base::Error& said =
        in_place.error ? in_place.error : protocol().StreamError(c.input.size(), tarvel::ErrEOF);
    EXPECT_EQ(said.text(), c.error);
    EXPECT_EQ(in_place.fault, c.fault);
  }
}

TEST(FrameTest, DecodeFrameTakesEveryWholeFrameOfABufferInTurn) {
  tarvel::MessagePtr call = tarvel::GetMessage();
  call->SetMethod("M");
  call->Data = "body";
  std::string buffer;
  ASSERT_TRUE(protocol().EncodeMessage(*call, buffer).ok());
  const size_t one = buffer.size();
  // The buffer ends with 9 of the 12 bytes of an empty frame, one byte into its header length.
  buffer += kCallFrame + kEmptyFrame.substr(0, 9);

  std::string_view rest = buffer;
  tarvel::FrameResult first = protocol().DecodeFrame(rest);
  ASSERT_NE(first.message, nullptr) << first.error.text();
  EXPECT_EQ(first.consumed, one);
  EXPECT_EQ(first.message->GetMethod(), "M");
  EXPECT_EQ(first.message->Data, "body");
  rest.remove_prefix(first.consumed);
  tarvel::FrameResult second = protocol().DecodeFrame(rest);
  ASSERT_NE(second.message, nullptr);
  EXPECT_EQ(second.consumed, kCallFrame.size());
  EXPECT_EQ(second.message->GetService(), "S");
  rest.remove_prefix(second.consumed);
  // The third frame's length is known from its eighth byte on, before the rest has arrived.
  tarvel::FrameResult third = protocol().DecodeFrame(rest);
  EXPECT_EQ(third.message, nullptr);
  EXPECT_TRUE(third.error.ok());
  EXPECT_EQ(third.frame_length, 12u);
  // Of the 12 bytes declared, 9 are there, so 3 are missing.
  EXPECT_EQ(third.missing, 3u);
  // Five bytes stop inside the total length, so the frame length is still unknown and given as 0.
  // Missing then counts up to the end of that field: 8 - 5 = 3.
  tarvel::FrameResult prefix_only = protocol().DecodeFrame(rest.substr(0, 5));
  EXPECT_EQ(prefix_only.frame_length, 0u);
  EXPECT_EQ(prefix_only.missing, 3u);
}

TEST(FrameTest, CleanCloseIsEOFItself) {
  base::Result<tarvel::MessagePtr> decoded = decode("");
  // Equality with ErrEOF itself rules out the wrapping that an end inside the prefix would get.
  EXPECT_TRUE(decoded.error == tarvel::ErrEOF);
}

TEST(FrameTest, ReadFailuresPassThrough) {
  const base::Error reset = base::Error::New("connection reset by peer");
  StringReader in_prefix(bytes({0xAC}), 3, reset);
  EXPECT_EQ(protocol().DecodeMessage(in_prefix).error.text(),
            "failed to read tcp message prefix: connection reset by peer");
  // These 15 bytes are the 12 head bytes and 3 of the 10 header bytes, so the failure comes after
  // the prefix and must arrive unwrapped.
  StringReader in_body(kCallFrame.substr(0, 15), 3, reset);
  EXPECT_TRUE(protocol().DecodeMessage(in_body).error == reset);
}

TEST(FrameTest, FrameLengthFitsThirtyTwoBits) {
  EXPECT_EQ(tarvel::tcp::FrameLength(10, 0).value, 22u);
  // 4294967283 + 12 is 4294967295, the largest value the length field holds; one more header byte
  // must fail.
  EXPECT_EQ(tarvel::tcp::FrameLength(0, 4294967283u).value, 4294967295u);
  EXPECT_THAT(tarvel::tcp::FrameLength(1, 4294967283u).error.text(),
              StartsWith("message too large to frame"));
  // A plain 64-bit sum of both sizes and 12 would wrap around to 10 and look like a tiny frame.
  EXPECT_FALSE(tarvel::tcp::FrameLength(SIZE_MAX, SIZE_MAX).ok());
}

// Fails every encoding; the rest goes to the codec installed before it.
class FailingCodec : public tarvel::Codec {
 public:
  // Keeps the real codec alive, since decoding and NewMessage are still forwarded to it while this
  // one is installed.
  explicit FailingCodec(std::shared_ptr<const tarvel::Codec> real) : real_(std::move(real)) {}
  base::Error Decode(std::string_view d, google::protobuf::Message& v) const override {
    return real_->Decode(d, v);
  }
  base::Error Decode(std::string_view d, tarvel::Header& v) const override {
    return real_->Decode(d, v);
  }
  base::Result<std::string> Encode(const google::protobuf::Message&) const override {
    return base::Error::New("boom");
  }
  base::Result<std::string> Encode(const tarvel::Header&) const override {
    return base::Error::New("boom");
  }
  tarvel::MessagePtr NewMessage() const override { return real_->NewMessage(); }

 private:
  std::shared_ptr<const tarvel::Codec> real_;
};

TEST(FrameTest, EncodeFailureAppendsNothing) {
  std::shared_ptr<const tarvel::Codec> real = tarvel::GetCodec();
  // Until the real codec is put back, encoding fails for the whole process. No assertion that can
  // leave the test early may stand in between, so the checks come after the second RegisterCodec.
  tarvel::RegisterCodec(std::make_shared<FailingCodec>(real));
  tarvel::MessagePtr message = tarvel::GetMessage();
  std::string out = "kept";
  base::Error err = protocol().EncodeMessage(*message, out);
  tarvel::RegisterCodec(real);
  EXPECT_EQ(err.text(), "failed to encode message: boom");
  EXPECT_EQ(out, "kept");
}

}  // namespace
