#include "tools/mchctl/json_argument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "merchant/api/pb/api.pb.h"

namespace {

using ::testing::HasSubstr;

TEST(ParseArgument, FillsTheMessageByJsonOrProtoNames) {
  pb::ArgLogin login;
  ASSERT_TRUE(mchctl::ParseArgument(R"({"userName":"alice","pass_word":"pw"})", &login).ok());
  EXPECT_EQ(login.user_name(), "alice");
  EXPECT_EQ(login.pass_word(), "pw");
}

TEST(ParseArgument, UnknownFieldNamesTheValidOnes) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The second case has a valid key and an object under the unknown one; the error must name "x",
  // not the inner "y".
  const Case kCases[] = {
      {R"({"nme":"acme"})", R"(unknown field "nme" of pb.ArgMch; its fields: name)"},
      {R"({"name":"acme","x":{"y":1}})", R"(unknown field "x" of pb.ArgMch; its fields: name)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    pb::ArgMch mch;
    EXPECT_EQ(mchctl::ParseArgument(c.json, &mch).text(), c.error);
  }
  pb::ArgLogin login;
  EXPECT_EQ(mchctl::ParseArgument(R"({"user":"alice"})", &login).text(),
            R"(unknown field "user" of pb.ArgLogin; its fields: userName, passWord, token)");
}

// A key inside a nested message is looked up in that message's fields.
TEST(ParseArgument, UnknownFieldOfANestedMessage) {
  pb::AppList list;
  EXPECT_TRUE(mchctl::ParseArgument(R"({"apps":[{"App":"a"}]})", &list).ok());
  EXPECT_EQ(mchctl::ParseArgument(R"({"apps":[{"App":"a"},{"Ap":"b"}]})", &list).text(),
            R"(unknown field "Ap" of pb.AppItem; its fields: App, Name)");
}

// Faults other than unknown names keep protobuf's description.
TEST(ParseArgument, OtherFaultsKeepTheirDescription) {
  // The key is known and only its value is wrong, so the search for unknown fields finds nothing
  // and protobuf's text is returned.
  pb::ArgMch mch;
  EXPECT_THAT(mchctl::ParseArgument(R"({"name":1})", &mch).text(), HasSubstr("name"));
  EXPECT_FALSE(mchctl::ParseArgument("{", &mch).text().empty());
  pb::ArgChannelList channels;
  EXPECT_THAT(mchctl::ParseArgument(R"({"type":"NOPE"})", &channels).text(),
              ::testing::Not(HasSubstr("unknown field")));
}

}  // namespace
