/*
 * Pins the header's wire format to literal bytes in both directions, along with its error texts,
 * size calculation and buffer handling. Most tests go through marshal() and unmarshal(), which
 * themselves expect success; tests of failing input call Unmarshal directly. The byte strings
 * follow the protobuf encoding, where a tag is the field number times 8 plus the wire type.
 */
#include "tarvel/codec/proto/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tarvel/io.h"

namespace {

using tarvel::proto::Header;

// Takes ints so that values from 0x80 up can be listed without a narrowing error where char is
// signed; each is cut to one byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string marshal(const Header& header) {
  base::Result<std::string> out = header.Marshal();
  EXPECT_TRUE(out.ok());
  // Checked on each use, so every header marshalled through this helper also tests that Size()
  // agrees with the bytes written.
  EXPECT_EQ(out.value.size(), header.Size());
  return out.value;
}

Header unmarshal(const std::string& data) {
  Header header;
  base::Error err = header.Unmarshal(data);
  EXPECT_TRUE(err.ok()) << err.text();
  return header;
}

Header callHeader() {
  Header header;
  header.Service = "S";
  header.Method = "M";
  header.Seq = 1;
  header.Type = 12;
  return header;
}

TEST(HeaderWireTest, CallHeaderEncodesToTenBytes) {
  // 0x28 is 5 * 8 + 0, Seq as a varint, and 0x30 is 6 * 8 + 0, Type. Error, MetaData and Status
  // are unset and take no bytes.
  const std::string want = bytes({0x0A, 0x01, 0x53, 0x12, 0x01, 0x4D, 0x28, 0x01, 0x30, 0x0C});
  EXPECT_EQ(marshal(callHeader()), want);
  EXPECT_EQ(unmarshal(want), callHeader());
}

TEST(HeaderWireTest, MetaDataKeyWithEmptyValueSurvives) {
  Header header;
  header.SetMeta("k", "");
  // The entry length 5 is three bytes of key (0x0A 0x01 0x6B) and two of value (0x12 0x00): an
  // empty value inside an entry is written, unlike an empty top-level field.
  const std::string want = bytes({0x22, 0x05, 0x0A, 0x01, 0x6B, 0x12, 0x00});
  EXPECT_EQ(marshal(header), want);
  Header decoded = unmarshal(want);
  EXPECT_TRUE(decoded.MetaIsExist("k"));
  EXPECT_EQ(decoded.GetMeta("k"), "");
}

TEST(HeaderWireTest, EmptyHeaderIsZeroBytes) {
  EXPECT_EQ(marshal(Header{}), "");
  EXPECT_EQ(unmarshal(""), Header{});
  Header full = callHeader();
  // Together with callHeader() these lines give every field a non-default value, so one that Reset
  // passed over would show in the comparison or in the bytes.
  full.Error = "e";
  full.Status = 1;
  full.SetMeta("a", "b");
  full.Unrecognized = bytes({0x40, 0x01});
  full.Reset();
  EXPECT_EQ(full, Header{});
  EXPECT_EQ(marshal(full), "");
}

TEST(HeaderWireTest, EveryFieldRoundTrips) {
  Header header;
  header.Service = std::string(300, 's');  // two-byte length varint
  header.Method = "Method";
  header.Error = "boom";
  header.SetMeta("trace", "abc");
  header.SetMeta("", "");
  // The 200-byte value needs a two-byte length, and so does the entry around it: 6 bytes of key
  // plus 203 of value make 209.
  header.SetMeta("long", std::string(200, 'v'));
  header.Seq = UINT64_MAX;
  header.Type = UINT32_MAX;
  header.Status = 1;
  EXPECT_EQ(unmarshal(marshal(header)), header);
}

TEST(HeaderWireTest, LaterFieldsReplaceEarlierOnes) {
  // A repeated scalar field takes the last value, and a repeated map key overwrites its entry, so
  // the map ends with one element rather than two.
  Header header = unmarshal(bytes({0x0A, 0x01, 'a',  0x0A, 0x01, 'b',  // Service twice
                                   0x22, 0x06, 0x0A, 0x01, 'k',  0x12, 0x01, '1',
                                   0x22, 0x06, 0x0A, 0x01, 'k',  0x12, 0x01, '2'}));
  EXPECT_EQ(header.Service, "b");
  EXPECT_EQ(header.GetMeta("k"), "2");
  EXPECT_EQ(header.MetaData->size(), 1u);
}

// The fifth varint byte, 0x10, is shifted left by 28 and gives 2^32; that bit does not fit the
// 32-bit Type and is dropped without an error, leaving 5.
TEST(HeaderWireTest, TypeKeepsLow32Bits) {
  // 2^32 + 5 as a varint.
  Header header = unmarshal(bytes({0x30, 0x85, 0x80, 0x80, 0x80, 0x10}));
  EXPECT_EQ(header.Type, 5u);
}

TEST(HeaderWireTest, UnrecognisedFieldsAreKeptAndWrittenBack) {
  // 0x38 is Status (field 7) and 0x40 is field 8, which the header does not know. Unknown bytes
  // are written after the known fields, so field 8 moves from the middle of the input to the end
  // of the output.
  Header varint = unmarshal(bytes({0x38, 0x01, 0x40, 0x01, 0x0A, 0x01, 'S'}));
  EXPECT_EQ(varint.Unrecognized, bytes({0x40, 0x01}));
  EXPECT_EQ(marshal(varint), bytes({0x0A, 0x01, 'S', 0x38, 0x01, 0x40, 0x01}));

  // 0x4B opens group 9 and 0x4C closes it; both tags must be kept, or the bytes written back would
  // no longer parse.
  Header group = unmarshal(bytes({0x4B, 0x4C}));
  EXPECT_EQ(group.Unrecognized, bytes({0x4B, 0x4C}));
  EXPECT_EQ(marshal(group), bytes({0x4B, 0x4C}));

  // Unknown fields inside a metadata entry are skipped.
  Header entry = unmarshal(bytes({0x22, 0x05, 0x0A, 0x01, 'k', 0x18, 0x07}));
  EXPECT_EQ(entry.GetMeta("k"), "");
  EXPECT_TRUE(entry.MetaIsExist("k"));
}

TEST(HeaderWireTest, DecodingErrors) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // Ten bytes with the continuation bit set are already more than a 64-bit varint can have.
  const std::string overflow =
      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // The negative field number is the key 2^35 - 8 = 34359738360; shifted right by 3 it is 2^32 -
  // 1, which is -1 as a signed 32-bit number. The negative length is 2^64 - 1, or -1 when signed.
  // "Error as fixed32" and "Status as fixed64" carry no payload yet expect the wire type error, so
  // the wire type has to be checked before the value is read.
  const Case kCases[] = {
      {"zero tag", bytes({0x00}), "proto: Header: illegal tag 0 (wire type 0)"},
      {"negative field number", bytes({0xF8, 0xFF, 0xFF, 0xFF, 0x7F}),
       "proto: Header: illegal tag -1 (wire type 34359738360)"},
      {"end group at top", bytes({0x0C}), "proto: Header: wiretype end group for non-group"},
      {"Service as varint", bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Service"},
      {"Method as varint", bytes({0x10, 0x01}), "proto: wrong wireType = 0 for field Method"},
      {"Error as fixed32", bytes({0x1D}), "proto: wrong wireType = 5 for field Error"},
      {"MetaData as varint", bytes({0x20, 0x01}), "proto: wrong wireType = 0 for field MetaData"},
      {"Seq as bytes", bytes({0x2A, 0x00}), "proto: wrong wireType = 2 for field Seq"},
      {"Type as bytes", bytes({0x32, 0x00}), "proto: wrong wireType = 2 for field Type"},
      {"Status as fixed64", bytes({0x39}), "proto: wrong wireType = 1 for field Status"},
      {"key overflow", overflow, "proto: integer overflow"},
      {"key cut", bytes({0x80}), "unexpected EOF"},
      {"text cut", bytes({0x0A, 0x05, 0x41}), "unexpected EOF"},
      {"length cut", bytes({0x0A}), "unexpected EOF"},
      {"Seq cut", bytes({0x28, 0x80}), "unexpected EOF"},
      {"negative length", bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"entry cut", bytes({0x22, 0x05, 0x0A}), "unexpected EOF"},
      {"entry key past input", bytes({0x22, 0x02, 0x0A, 0x09}), "unexpected EOF"},
      {"illegal wire type", bytes({0x46}), "proto: illegal wireType 6"},
      {"wire type 7", bytes({0x47}), "proto: illegal wireType 7"},
      {"end group in entry", bytes({0x22, 0x01, 0x1C}), "proto: unexpected end of group"},
      {"unknown field in entry overruns it", bytes({0x22, 0x01, 0x18, 0x01}), "unexpected EOF"},
      {"unknown fixed64 cut", bytes({0x41, 0x01}), "unexpected EOF"},
      {"unknown group open", bytes({0x4B}), "unexpected EOF"},
      {"unknown bytes past input", bytes({0x42, 0x05, 0x01}), "unexpected EOF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Header header;
    EXPECT_EQ(header.Unmarshal(c.input).text(), c.error);
  }
}

TEST(HeaderWireTest, ShortInputsAreEOFAtEveryCut) {
  Header header = callHeader();
  header.SetMeta("key", "value");
  // 0x41 is field 8 as fixed64, so eight bytes must follow. They end the output, which makes the
  // last cuts land inside an unknown field.
  header.Unrecognized = bytes({0x41, 1, 2, 3, 4, 5, 6, 7, 8});
  const std::string full = marshal(header);
  // Starts at 1 because an empty input is a valid empty header.
  for (size_t cut = 1; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    Header decoded;
    base::Error err = decoded.Unmarshal(std::string_view(full).substr(0, cut));
    // A cut may fall between two fields and then decodes a shorter header.
    if (err) {
      EXPECT_TRUE(err.Is(tarvel::ErrUnexpectedEOF)) << err.text();
    }
  }
}

TEST(HeaderWireTest, SharedErrorsAreSentinels) {
  Header header;
  EXPECT_TRUE(
      header.Unmarshal(bytes({0x22, 0x01, 0x1C})).Is(tarvel::proto::ErrUnexpectedEndOfGroupHeader));
  // Ten continuation bytes count as overflow, not as a cut input, even though the data ends there.
  EXPECT_TRUE(header.Unmarshal(bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}))
                  .Is(tarvel::proto::ErrIntOverflowHeader));
}

TEST(HeaderWireTest, MarshalIntoBuffers) {
  const Header header = callHeader();
  std::string buffer(16, 'x');
  base::Result<size_t> n = header.MarshalToSizedBuffer(std::span<char>(buffer));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 10u);
  // MarshalToSizedBuffer fills the buffer from its end, so 10 bytes in 16 begin at offset 6;
  // MarshalTo below writes at the front.
  EXPECT_EQ(buffer.substr(6), marshal(header));
  n = header.MarshalTo(std::span<char>(buffer));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(buffer.substr(0, 10), marshal(header));

  // One byte short of the 10 needed. Both calls must fail before they write anything, which the
  // unchanged 'x' bytes show.
  std::string small(9, 'x');
  EXPECT_FALSE(header.MarshalTo(std::span<char>(small)).ok());
  EXPECT_FALSE(header.MarshalToSizedBuffer(std::span<char>(small)).ok());
  EXPECT_EQ(small, std::string(9, 'x'));
}

TEST(HeaderWireTest, VarintSizes) {
  // Each varint byte carries 7 bits: 127 is the last value to fit in one, and 64 bits need ten.
  EXPECT_EQ(tarvel::proto::sovHeader(0), 1);
  EXPECT_EQ(tarvel::proto::sovHeader(127), 1);
  EXPECT_EQ(tarvel::proto::sovHeader(128), 2);
  EXPECT_EQ(tarvel::proto::sovHeader(UINT64_MAX), 10);
}

}  // namespace
