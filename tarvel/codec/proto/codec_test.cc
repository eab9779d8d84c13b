#include "tarvel/codec/proto/codec.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/codec.h"
#include "tarvel/codec/proto/cached_proto_buffer.h"
#include "tarvel/codec/proto/header.h"
#include "tarvel/codec/proto/header.pb.h"
#include "tarvel/test_log_capture.h"

namespace {

using tarvel::proto::cachedProtoBuffer;
using ::testing::HasSubstr;

// The shared_ptr from GetCodec is gone when this returns, yet the reference stays valid: the
// registry holds the current codec and each replaced one. Nothing here checks for null, so a codec
// must already be installed.
const tarvel::Codec& codec() { return *tarvel::GetCodec(); }

TEST(CodecTest, InstalledAtStart) {
  ASSERT_NE(tarvel::GetCodec(), nullptr);
  EXPECT_NE(dynamic_cast<const tarvel::proto::codec*>(tarvel::GetCodec().get()), nullptr);
}

// The argument's static type selects the Header overload of Encode, which hands over to
// Header::Marshal instead of the runtime; equal bytes show that nothing is added on the way.
TEST(CodecTest, HeaderUsesItsOwnEncoder) {
  tarvel::proto::Header header;
  header.Service = "S";
  header.Method = "M";
  header.Seq = 1;
  header.Type = 12;
  base::Result<std::string> out = codec().Encode(header);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value, header.Marshal().value);
}

TEST(CodecTest, DecodingAHeaderResetsItFirst) {
  tarvel::proto::Header header;
  header.Service = "old";
  header.SetMeta("old", "1");
  // 0x40 0x01 is field 8 as a varint holding 1 (8 << 3 | 0 = 0x40), a number the seven-field
  // schema does not have.
  header.Unrecognized = "\x40\x01";
  // Field 4 (0x22) holds a six-byte map entry, key "k" and value "v". Service is absent from the
  // input, so only the reset inside Decode can empty it.
  ASSERT_TRUE(codec().Decode(std::string_view("\x22\x06\x0A\x01k\x12\x01v", 8), header).ok());
  EXPECT_EQ(header.Service, "");
  EXPECT_FALSE(header.MetaIsExist("old"));
  EXPECT_EQ(header.GetMeta("k"), "v");
  EXPECT_EQ(header.Unrecognized, "");
}

TEST(CodecTest, MessagesRoundTripThroughTheRuntime) {
  ::proto::PBHeader value;
  value.set_service("svc");
  (*value.mutable_metadata())["k"] = "v";
  value.set_seq(5);
  base::Result<std::string> out = codec().Encode(value);
  ASSERT_TRUE(out.ok()) << out.error.text();

  ::proto::PBHeader decoded;
  // The encoding carries no method, so this value would survive a decode that merged instead of
  // replacing.
  decoded.set_method("stale");
  ASSERT_TRUE(codec().Decode(out.value, decoded).ok());
  EXPECT_EQ(decoded.service(), "svc");
  EXPECT_EQ(decoded.method(), "");
  EXPECT_EQ(decoded.metadata().at("k"), "v");
  EXPECT_EQ(decoded.seq(), 5u);

  // Zero bytes are a valid encoding of a message with every field at its default, so this succeeds
  // and clears what the decode before left behind.
  ASSERT_TRUE(codec().Decode("", decoded).ok());
  EXPECT_EQ(decoded.ByteSizeLong(), 0u);
}

TEST(CodecTest, HandWrittenAndGeneratedEncodersAgree) {
  tarvel::proto::Header header;
  header.Service = "merchant";
  header.Method = "GetMchInfo";
  header.Error = "e";
  header.SetMeta("trace", "t");
  // 300 does not fit in seven bits and takes a two-byte varint (0xAC 0x02), so the continuation
  // bit is covered as well.
  header.Seq = 300;
  header.Type = 12;
  header.Status = 1;
  ::proto::PBHeader generated;
  ASSERT_TRUE(generated.ParseFromString(header.Marshal().value));
  EXPECT_EQ(generated.service(), "merchant");
  EXPECT_EQ(generated.method(), "GetMchInfo");
  EXPECT_EQ(generated.error(), "e");
  EXPECT_EQ(generated.metadata().at("trace"), "t");
  EXPECT_EQ(generated.seq(), 300u);
  EXPECT_EQ(generated.type(), 12u);
  EXPECT_EQ(generated.status(), 1u);
  // Byte equality needs fields written in the same order by both encoders. It is dependable with a
  // single metadata entry; with several, the runtime may write map entries in any order.
  EXPECT_EQ(generated.SerializeAsString(), header.Marshal().value);
}

TEST(CodecTest, InvalidUTF8IsRefusedBothWays) {
  ::proto::PBHeader value;
  value.set_method("ok");
  (*value.mutable_metadata())["k"] = "\xC3\x28";
  base::Result<std::string> out;
  {
    // The capture covers just the encode. MarshalInto sets the thread's marshaling flag around the
    // runtime call, and filterLog then drops the invalid UTF-8 line.
    tarvel::LogCapture stderr_capture(STDERR_FILENO);
    out = codec().Encode(value);
    EXPECT_EQ(stderr_capture.Text(), "");
  }
  EXPECT_FALSE(out.ok());
  // On the wire a map is a repeated entry message, so the walk descends into MetaDataEntry and the
  // error names the entry's own field, not MetaData.
  EXPECT_THAT(out.error.text(), HasSubstr("proto.PBHeader.MetaDataEntry.value"));

  // The header's own decoder takes texts as bytes.
  const std::string wire("\x0A\x02\xC3\x28", 4);
  tarvel::proto::Header header;
  EXPECT_TRUE(codec().Decode(wire, header).ok());
  ::proto::PBHeader decoded;
  decoded.set_method("earlier");
  // 0xC3 opens a two-byte sequence and needs 0x80 to 0xBF next; 0x28 is outside that range. The
  // check returns before the runtime parses, so it is the Clear in codec::Decode that removes the
  // earlier method.
  EXPECT_EQ(codec().Decode(wire, decoded).text(),
            "proto: field proto.PBHeader.Service contains invalid UTF-8");
  EXPECT_EQ(decoded.ByteSizeLong(), 0u);  // nothing of the earlier contents is left

  // Inside a map entry, after valid fields; and a malformed encoding is refused as such.
  const std::string entry("\x12\x02ok\x22\x05\x0A\x01k\x12\x00\x22\x04\x12\x02\xC3\x28", 18);
  // The walk accepts Method "ok" and the first entry with its empty value, then stops in the
  // second entry, whose value is 0xC3 0x28.
  EXPECT_EQ(codec().Decode(entry, decoded).text(),
            "proto: field proto.PBHeader.MetaDataEntry.value contains invalid UTF-8");
  // The length byte promises five bytes and two follow, so checkTexts reports malformed input. The
  // literal is split because "\x05ab" would be read as one long hex escape.
  EXPECT_THAT(codec()
                  .Decode(std::string_view("\x0A\x05"
                                           "ab",
                                           4),
                          decoded)
                  .text(),
              HasSubstr("cannot parse"));
}

// A proto3 reply with texts at every kind of place, built at run time: the runtime's generic
// encoder checks the texts of such messages just as generated code does.
class TextPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        R"pb(
          name: "text_places.proto"
          package: "t"
          syntax: "proto3"
          message_type {
            name: "Item"
            field { name: "name" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
            field { name: "raw" number: 2 type: TYPE_BYTES label: LABEL_OPTIONAL }
          }
          message_type {
            name: "Reply"
            field { name: "title" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
            field { name: "tags" number: 2 type: TYPE_STRING label: LABEL_REPEATED }
            field {
              name: "first"
              number: 3
              type: TYPE_MESSAGE
              type_name: ".t.Item"
              label: LABEL_OPTIONAL
            }
            field {
              name: "items"
              number: 4
              type: TYPE_MESSAGE
              type_name: ".t.Item"
              label: LABEL_REPEATED
            }
            field {
              name: "labels"
              number: 5
              type: TYPE_MESSAGE
              type_name: ".t.Reply.LabelsEntry"
              label: LABEL_REPEATED
            }
            nested_type {
              name: "LabelsEntry"
              field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
              field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
              options { map_entry: true }
            }
          }
        )pb",
        &file));
    // BuildFile returns null for a schema it rejects. For a map entry it insists on the name
    // derived from the field, here "labels" giving "LabelsEntry", so the two must be renamed
    // together.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }

  // A new reply with a valid text in every place.
  std::unique_ptr<google::protobuf::Message> reply() {
    // The factory owns the prototype and the caller owns the message New returns. The message
    // relies on the fixture's pool and factory, so it must be gone before the fixture is.
    const google::protobuf::Descriptor* type = pool_.FindMessageTypeByName("t.Reply");
    std::unique_ptr<google::protobuf::Message> message(factory_.GetPrototype(type)->New());
    set(*message, "title", "caf\xC3\xA9");
    add(*message, "tags", "a");
    add(*message, "tags", "b");
    set(*child(*message, "first"), "name", "n");
    // Two elements, so that a case can spoil index 1 and prove that the walk goes on past a valid
    // first one.
    for (const char* name : {"x", "y"}) set(*child(*message, "items"), "name", name);
    google::protobuf::Message* label = child(*message, "labels");
    set(*label, "key", "k");
    set(*label, "value", "v");
    return message;
  }

  static const google::protobuf::FieldDescriptor* field(const google::protobuf::Message& message,
                                                        const char* name) {
    return message.GetDescriptor()->FindFieldByName(name);
  }
  static void set(google::protobuf::Message& message, const char* name, std::string value) {
    message.GetReflection()->SetString(&message, field(message, name), std::move(value));
  }
  static void add(google::protobuf::Message& message, const char* name, std::string value) {
    message.GetReflection()->AddString(&message, field(message, name), std::move(value));
  }
  // The message field `name`; for a list or map, a new last element.
  static google::protobuf::Message* child(google::protobuf::Message& message, const char* name) {
    // Reflection treats a map field as repeated, so it takes the AddMessage branch. Calling the
    // accessor of the wrong kind is a fatal error in the runtime, hence the choice here.
    const google::protobuf::FieldDescriptor* f = field(message, name);
    const google::protobuf::Reflection* reflection = message.GetReflection();
    return f->is_repeated() ? reflection->AddMessage(&message, f)
                            : reflection->MutableMessage(&message, f);
  }
  // Element `index` of the list or map `name`.
  static google::protobuf::Message* element(google::protobuf::Message& message, const char* name,
                                            int index) {
    // `index` must be below the number of elements already added; the call does not create one.
    return message.GetReflection()->MutableRepeatedMessage(&message, field(message, name), index);
  }

  // Declared before factory_ so that it is destroyed after it: the factory's prototypes and
  // messages use descriptors owned by this pool.
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

TEST_F(TextPlacesTest, InvalidUTF8FailsTheEncodingWithoutALogLine) {
  using google::protobuf::Message;
  struct Case {
    const char* field;  // the full name in the error; nullptr when the encoding succeeds
    std::function<void(Message&)> spoil;
  };
  const std::string kBad = "ok\xC3\x28";
  const Case kCases[] = {
      {nullptr, [](Message&) {}},
      {nullptr, [&](Message& m) { set(*element(m, "items", 0), "raw", kBad); }},  // bytes
      {"t.Reply.title", [&](Message& m) { set(m, "title", kBad); }},
      {"t.Reply.tags", [&](Message& m) { add(m, "tags", kBad); }},
      {"t.Item.name", [&](Message& m) { set(*child(m, "first"), "name", kBad); }},
      {"t.Item.name", [&](Message& m) { set(*element(m, "items", 1), "name", kBad); }},
      {"t.Reply.LabelsEntry.key", [&](Message& m) { set(*element(m, "labels", 0), "key", kBad); }},
      {"t.Reply.LabelsEntry.value",
       [&](Message& m) { set(*element(m, "labels", 0), "value", kBad); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field ? c.field : "valid");
    std::unique_ptr<Message> message = reply();
    c.spoil(*message);
    base::Result<std::string> out;
    // EncodeInto gives the same bytes or error, replacing what its output held.
    std::string into = "earlier contents";
    base::Error into_err;
    std::string logged;
    {
      tarvel::LogCapture stderr_capture(STDERR_FILENO);
      out = codec().Encode(*message);
      into_err = codec().EncodeInto(*message, into);
      logged = stderr_capture.Text();
    }
    EXPECT_EQ(logged, "");
    if (c.field == nullptr) {
      ASSERT_TRUE(out.ok()) << out.error.text();
      std::unique_ptr<Message> decoded(message->New());
      ASSERT_TRUE(codec().Decode(out.value, *decoded).ok());
      EXPECT_EQ(decoded->SerializeAsString(), out.value);
      EXPECT_TRUE(into_err.ok());
      EXPECT_EQ(into, out.value);
    } else {
      EXPECT_FALSE(out.ok());
      EXPECT_EQ(out.error.text(),
                std::string("proto: field ") + c.field + " contains invalid UTF-8");
      EXPECT_EQ(into_err.text(), out.error.text());
      EXPECT_EQ(into, "");
    }
  }
}

TEST_F(TextPlacesTest, OtherRuntimeLogLinesStillReachStandardError) {
  std::unique_ptr<google::protobuf::Message> message = reply();
  set(*message, "title", "\xFF");
  // Starts after the text is spoiled and lasts to the end of the test. The direct
  // SerializeAsString leaves marshaling false, so filterLog must pass on even the line about
  // invalid UTF-8.
  tarvel::LogCapture stderr_capture(STDERR_FILENO);
  (void)message->SerializeAsString();  // not through the codec
  // The reply has no field "nope", so the text parser fails and logs a line of a different kind.
  EXPECT_FALSE(google::protobuf::TextFormat::ParseFromString("nope: 1", message.get()));
  EXPECT_THAT(stderr_capture.Text(),
              HasSubstr("String field 't.Reply.title' contains invalid UTF-8"));
  EXPECT_THAT(stderr_capture.Text(), HasSubstr("Error parsing text-format t.Reply"));
}

TEST(CodecTest, UTF8Validation) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The cases sit on the limits of the second-byte ranges: F4 8F BF BF is U+10FFFF, the last valid
  // value, and F4 90 is just past it. ED A0 would start the surrogates, since ED allows at most
  // 9F. E2 82 has two bytes left where its lead asks for three.
  const Case kCases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // cut
      {"\xFF", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(tarvel::proto::IsValidUTF8(c.text), c.valid);
  }
}

TEST(CachedProtoBufferTest, SizeHintFollowsTheLastOutput) {
  cachedProtoBuffer buffer;
  EXPECT_EQ(buffer.lastMarshaledSize, 16u);
  ::proto::PBHeader value;
  value.set_service(std::string(98, 's'));  // 1 key byte + 1 length byte + 98 = 100 bytes
  base::Result<std::string> out = buffer.Marshal(value);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value.size(), 100u);
  EXPECT_EQ(buffer.lastMarshaledSize, 100u);

  value.set_service("\xFF");
  EXPECT_FALSE(buffer.Marshal(value).ok());
  // Marshal returns on the error before it stores a size, so one refused message does not spoil
  // the hint for the next.
  EXPECT_EQ(buffer.lastMarshaledSize, 100u);

  value.set_service("abc");
  out = buffer.Marshal(value);
  ASSERT_TRUE(out.ok());
  // The five-byte output sits in a buffer reserved from the earlier hint of 100. This also needs
  // the string to be moved out of Marshal, as a copy need not keep spare capacity.
  EXPECT_GE(out.value.capacity(), 100u);  // sized by the hint, not by the output
  EXPECT_EQ(buffer.lastMarshaledSize, 5u);

  // 2^40 cut to 32 bits would be 0, so the cap has to be applied before the narrowing cast.
  EXPECT_EQ(tarvel::proto::capToMaxInt32(size_t{1} << 40), 2147483647u);
  EXPECT_EQ(tarvel::proto::capToMaxInt32(7), 7u);
}

TEST(CachedProtoBufferTest, PoolIsSharedAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // An ASSERT that fails in here returns from this lambda only; the other threads run on and the
    // failure is still recorded.
    threads.emplace_back([] {
      ::proto::PBHeader value;
      value.set_service("svc");
      for (int i = 0; i < 1000; ++i) {
        // Each Encode takes a buffer object from the pool and puts it back, while Decode uses
        // none, so this line is what stresses the pool.
        base::Result<std::string> out = codec().Encode(value);
        ASSERT_TRUE(out.ok());
        ::proto::PBHeader decoded;
        ASSERT_TRUE(codec().Decode(out.value, decoded).ok());
        ASSERT_EQ(decoded.service(), "svc");
      }
    });
  }
  // Joining is required before the vector goes out of scope: destroying a joinable std::thread
  // terminates the process.
  for (std::thread& thread : threads) thread.join();
}

TEST(CodecTest, NewMessagesAreDistinctAndEmpty) {
  tarvel::MessagePtr a = codec().NewMessage();
  tarvel::MessagePtr b = codec().NewMessage();
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(a->Header.get(), b->Header.get());
  // The static_cast relies on this codec's NewMessage making a proto::Header.
  EXPECT_EQ(static_cast<tarvel::proto::Header&>(*a->Header), tarvel::proto::Header{});
  EXPECT_EQ(a->Data, "");
}

std::string gunzip(std::string_view data) {
  z_stream stream{};
  // 15 selects the largest window, and adding 16 makes zlib expect a gzip header and trailer
  // rather than its own format.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // next_in is not const-qualified by default, but inflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  int status;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced: with 3796
    // of 4096 left, 300 bytes are appended.
    out.append(chunk, sizeof chunk - stream.avail_out);
  } while (status == Z_OK);
  // Truncated or corrupt input also ends the loop, with an error status, so only Z_STREAM_END
  // means the whole stream was read.
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

TEST(HeaderSchemaTest, DescriptorIsTheGzippedSchemaFile) {
  tarvel::proto::Header::DescriptorInfo info = tarvel::proto::Header::Descriptor();
  EXPECT_THAT(info.message_index, testing::ElementsAre(0));
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(gunzip(info.gzipped_file_descriptor)));
  EXPECT_EQ(file.name(), "header.proto");
  EXPECT_EQ(file.syntax(), "proto3");
  EXPECT_EQ(file.package(), "proto");
  ASSERT_EQ(file.message_type_size(), 1);
  const google::protobuf::DescriptorProto& message = file.message_type(0);
  EXPECT_EQ(message.name(), "PBHeader");
  const char* const kNames[] = {"Service", "Method", "Error", "MetaData", "Seq", "Type", "Status"};
  // Fatal on purpose: the loop below indexes seven fields and must not run past a shorter list.
  ASSERT_EQ(message.field_size(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(message.field(i).number(), i + 1);
    EXPECT_EQ(message.field(i).name(), kNames[i]);
    EXPECT_EQ(message.field(i).json_name(), kNames[i]);
  }
  ASSERT_EQ(message.nested_type_size(), 1);
  // A map field is described as a nested entry type whose fields are key and value, in that order.
  EXPECT_EQ(message.nested_type(0).name(), "MetaDataEntry");
  EXPECT_EQ(message.nested_type(0).field(0).name(), "key");
  EXPECT_EQ(message.nested_type(0).field(1).name(), "value");

  // Registered with the runtime's pool at start.
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("header.proto"),
            nullptr);
}

}  // namespace
