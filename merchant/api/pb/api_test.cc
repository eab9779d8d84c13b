/*
 * Pins the schema's wire bytes, its compact text and its registered descriptors against values
 * written out by hand. The wire tests serialise small messages or parse raw bytes, the text test
 * runs a table of messages through CompactTextString, and the schema test looks names up in the
 * runtime's generated pool. A change of a field number, type, name or declaration order in the
 * schema can therefore fail here even when the code still compiles.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "merchant/api/pb/api.pb.h"
#include "merchant/api/pb/text.h"

namespace {

// Takes int so that values above 0x7F can be listed without a narrowing error; the cast keeps the
// low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ApiWireTest, ZeroValuesAreNotWritten) {
  EXPECT_EQ(pb::ArgLogin().SerializeAsString(), "");

  pb::ArgChannelList all;
  all.set_mch_id("m");
  // ALL is the enumeration's zero value, so setting it leaves no trace: only field 1 remains, as
  // tag 0x0A, length 1 and 'm'.
  all.set_type(pb::ALL);
  EXPECT_EQ(all.SerializeAsString(), bytes({0x0A, 0x01, 'm'}));

  pb::MchInfo info;
  info.set_id(1);
  info.set_only_success(false);
  info.set_notify_method(0);
  EXPECT_EQ(info.SerializeAsString(), bytes({0x08, 0x01}));
}

TEST(ApiWireTest, NegativeInt32IsATenByteVarint) {
  pb::UserInfo user;
  // A negative int32 is sign-extended to 64 bits before encoding. At seven bits a byte, that makes
  // nine 0xFF bytes and a final 0x01 for the last bit, after the tag 0x08.
  user.set_id(-1);
  EXPECT_EQ(user.SerializeAsString(),
            bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(ApiWireTest, ListsAreOneRecordPerElement) {
  pb::AppList list;
  // Every element gets its own tag 0x0A and length 3; inside, 0x0A marks field 1 (app) and 0x12
  // field 2 (name).
  list.add_apps()->set_app("a");
  list.add_apps()->set_name("n");
  EXPECT_EQ(list.SerializeAsString(),
            bytes({0x0A, 0x03, 0x0A, 0x01, 'a', 0x0A, 0x03, 0x12, 0x01, 'n'}));
}

TEST(ApiWireTest, DecodingIsLenient) {
  // Field 3 holding 7, a field the schema does not know, then field 1 twice: the last wins.
  pb::ArgChannelList arg;
  // A tag is the field number times eight plus the wire type: 0x18 is field 3 as a varint, 0x48 is
  // field 9 as a varint.
  ASSERT_TRUE(
      arg.ParseFromString(bytes({0x18, 0x07, 0x48, 0x01, 0x0A, 0x01, 'a', 0x0A, 0x01, 'b'})));
  // The enumeration is open, so a number without a name survives parsing and String falls back to
  // its digits.
  EXPECT_EQ(arg.type(), 7);
  EXPECT_EQ(arg.mch_id(), "b");
  EXPECT_EQ(pb::String(arg.type()), "7");
  EXPECT_EQ(pb::String(pb::VGame), "VGame");
}

TEST(ApiTextTest, CompactTextForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  pb::MchInfo info;
  info.set_id(-3);
  info.set_name("m\"x\\");
  // Set to zero on purpose: the expected text has no notify_method.
  info.set_notify_method(0);
  info.set_only_success(true);

  pb::ArgLogin login;
  // The two UTF-8 bytes of the accented letter are escaped one by one, 0xC3 as \303 and 0xA9 as
  // \251.
  login.set_user_name("caf\xC3\xA9");
  login.set_token("a\nb\r\tc\x01");

  pb::ChannelList channels;
  channels.add_channels()->set_channel("c1");
  pb::ChannelItem* second = channels.add_channels();
  second->set_channel("c2");
  second->set_name("N");

  pb::ArgChannelList arg;
  arg.set_app_id("app");
  arg.set_type(pb::VGame);
  pb::ArgChannelList unknown_type;
  unknown_type.set_type(static_cast<pb::ChannelType>(7));

  const Case kCases[] = {
      {"empty", pb::CompactTextString(pb::ArgLogin()), ""},
      {"numbers and bool", pb::CompactTextString(info),
       "id:-3 name:\"m\\\"x\\\\\" only_success:true "},
      {"escapes", pb::CompactTextString(login),
       "user_name:\"caf\\303\\251\" token:\"a\\nb\\r\\tc\\001\" "},
      {"nested lists", pb::CompactTextString(channels),
       "channels:<Channel:\"c1\" > channels:<Channel:\"c2\" Name:\"N\" > "},
      {"enum by name", pb::CompactTextString(arg), "app_id:\"app\" type:VGame "},
      {"enum without name", pb::CompactTextString(unknown_type), "type:7 "},
      {"empty nested", pb::CompactTextString([] {
         pb::AppList list;
         // An element without fields still counts as an element, so the list prints it as an empty
         // pair of brackets.
         list.add_apps();
         return list;
       }()),
       "apps:<> "},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure message, as all rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.want);
  }
}

TEST(ApiSchemaTest, RegisteredAtStart) {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FileDescriptor* file = pool->FindFileByName("pb/api.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "pb");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->dependency_count(), 0);
  // Compared by index below, so this must follow the declaration order in the schema.
  const char* const kMessages[] = {"ArgLogin", "ArgSectionMch",  "UserInfo",    "ArgUserMch",
                                   "ArgMch",   "MchInfo",        "ArgAppList",  "AppItem",
                                   "AppList",  "ArgChannelList", "ChannelItem", "ChannelList"};
  ASSERT_EQ(file->message_type_count(), 12);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(file->message_type(i)->name(), kMessages[i]);
    EXPECT_NE(pool->FindMessageTypeByName(std::string("pb.") + kMessages[i]), nullptr);
  }
  const google::protobuf::EnumDescriptor* type = pool->FindEnumTypeByName("pb.ChannelType");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->FindValueByName("APP")->number(), 1);
  EXPECT_EQ(type->FindValueByNumber(2)->name(), "VGame");

  const google::protobuf::Descriptor* user = pool->FindMessageTypeByName("pb.UserInfo");
  EXPECT_EQ(user->FindFieldByNumber(5)->json_name(), "tokenExpire");
  // The JSON name keeps its capital although the generated accessor is set_app.
  EXPECT_EQ(pool->FindMessageTypeByName("pb.AppItem")->FindFieldByNumber(1)->json_name(), "App");
}

}  // namespace
