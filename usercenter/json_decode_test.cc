/*
 * Exercises DecodeJson on literal reply texts, checking both the returned error and what was left
 * in the record. Most tests start from a fresh record, so a field the decoder skipped shows up as
 * its default value. Two kinds of failure are kept apart: a type mismatch reports an error yet
 * fills the remaining fields, while text rejected by the parser changes nothing. Error texts are
 * compared because they carry the path to the offending field.
 */
#include "usercenter/json_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usercenter/records.h"

namespace usercenter {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

TEST(DecodeJsonTest, MatchesNamesWithoutCaseAndIgnoresUnknownMembers) {
  // Three spellings reach their fields here: `Status`, `MSG` and, inside the nested record,
  // `TOKEN_EXPIRE`. The array under `extra` matches no field and must not cause an error.
  LoginResp reply;
  ASSERT_TRUE(DecodeJson(R"({"Status":3,"MSG":"m","extra":[1],"Data":{"ID":7,"UserName":"u",
                            "TOKEN_EXPIRE":9}})",
                         reply)
                  .ok());
  EXPECT_EQ(reply.Status, 3);
  EXPECT_EQ(reply.Msg, "m");
  EXPECT_EQ(reply.Userinfo.Id, 7);
  EXPECT_EQ(reply.Userinfo.UserName, "u");
  EXPECT_EQ(reply.Userinfo.TokenExpire, 9);
  EXPECT_EQ(reply.Userinfo.Email, "");
}

TEST(DecodeJsonTest, LastOfSeveralMatchingMembersWins) {
  struct Case {
    const char* text;
    const char* msg;
  };
  // Members are decoded in text order, each match overwriting the one before. The second case
  // needs repeated names kept in place: folding both `msg` members into the first position would
  // leave `Msg` last and give "M" instead of "z". A null counts as no value, so "m" survives it,
  // whereas an empty string does overwrite.
  const Case kCases[] = {
      {R"({"msg":"first","MSG":"second"})", "second"},
      {R"({"msg":"m","Msg":"M","msg":"z"})", "z"},
      {R"({"msg":"m","msg":"z","Msg":"M"})", "M"},
      {R"({"Msg":"M","msg":"m","status":1,"msg":"z"})", "z"},
      {R"({"msg":"m","msg":null})", "m"},
      {R"({"msg":"m","msg":"","MSG":null})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Resp reply;
    ASSERT_TRUE(DecodeJson(c.text, reply).ok());
    EXPECT_EQ(reply.Msg, c.msg);
  }
  // Inside nested records and maps; an earlier mismatch is still reported.
  UsersResp users;
  // The key 7 occurs twice. Each occurrence is decoded into a new record that replaces the map
  // entry whole, so one entry remains, and within the second record the last spelling gives "f".
  ASSERT_TRUE(DecodeJson(R"({"data":{"7":{"username":"a","UserName":"b","username":"c"},
                                    "7":{"username":"d","Username":"e","username":"f"}}})",
                         users)
                  .ok());
  ASSERT_EQ(users.Data.size(), 1u);
  EXPECT_EQ(users.Data[7].UserName, "f");

  Resp mismatched;
  // The string is refused and recorded, then the second `status` is decoded normally: the field
  // ends as 2 although the call fails.
  EXPECT_THAT(DecodeJson(R"({"status":"1","status":2})", mismatched).text(),
              HasSubstr("string into field status of type int32"));
  EXPECT_EQ(mismatched.Status, 2);
}

TEST(DecodeJsonTest, EmptyObjectIsStatusZero) {
  Resp reply;
  ASSERT_TRUE(DecodeJson("{}", reply).ok());
  EXPECT_EQ(reply.Status, 0);
  EXPECT_EQ(reply.Msg, "");
}

TEST(DecodeJsonTest, MismatchFailsButDecodesTheOtherMembers) {
  LoginResp reply;
  base::Error err =
      DecodeJson(R"({"status":0,"msg":"m","data":{"id":"7","username":"u","sex":1.5}})", reply);
  ASSERT_TRUE(err);
  // The path joins the record's own field names with dots, from the outermost inwards.
  EXPECT_EQ(err.text(), "json: cannot unmarshal string into field data.id of type int64");
  EXPECT_EQ(reply.Msg, "m");
  EXPECT_EQ(reply.Userinfo.Id, 0);
  EXPECT_EQ(reply.Userinfo.UserName, "u");
}

TEST(DecodeJsonTest, MismatchCases) {
  // The numbers sit on the limits: 2147483648 is one above the largest int32_t and
  // 9223372036854775808 one above the largest int64_t. 1.0 is refused too, since a number written
  // with a fraction does not fit an integer field even when its value is whole.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"status":"0"})", "string into field status of type int32"},
      {R"({"status":2147483648})", "number 2147483648 into field status of type int32"},
      {R"({"status":1.0})", "number 1.0 into field status of type int32"},
      {R"({"msg":5})", "number 5 into field msg of type string"},
      {R"({"msg":true})", "bool into field msg of type string"},
      {R"({"data":"x"})", "string into field data of type object"},
      {R"({"data":{"id":9223372036854775808}})", "into field data.id of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LoginResp reply;
    base::Error err = DecodeJson(c.text, reply);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), HasSubstr(c.error));
  }
}

TEST(DecodeJsonTest, MalformedTextDecodesNothing) {
  // The first text holds two complete members before it breaks off. Neither may reach the record,
  // because the whole text is parsed before any field is decoded.
  for (const char* text : {R"({"status":1,"msg":"m")", "", "<html>", R"({"msg":"m"} x)"}) {
    SCOPED_TRACE(text);
    Resp reply;
    base::Error err = DecodeJson(text, reply);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), HasSubstr("json: "));
    EXPECT_EQ(reply.Msg, "");
    EXPECT_EQ(reply.Status, 0);
  }
  Resp reply;
  EXPECT_TRUE(DecodeJson("[1]", reply));
  // A null is harmless as a member's value but is an error as the whole text, which has to be an
  // object.
  EXPECT_TRUE(DecodeJson("null", reply));
}

TEST(DecodeJsonTest, DeepNestingFailsWithoutRecursingThroughIt) {
  std::string deep = R"({"data":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  ListResp reply;
  base::Error err = DecodeJson(deep, reply);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: nested deeper than 1000 levels");

  // 900 arrays plus the outer object, the `data` array and its element object make 903 levels,
  // which is under the limit.
  std::string fine = R"({"data":[{"a":)" + std::string(900, '[') + std::string(900, ']') + "}]}";
  EXPECT_TRUE(DecodeJson(fine, reply).ok());
}

TEST(DecodeJsonTest, NullLeavesFieldsAlone) {
  UsersResp reply;
  ASSERT_TRUE(DecodeJson(R"({"status":null,"msg":null,"data":null})", reply).ok());
  EXPECT_EQ(reply.Status, 0);
  EXPECT_TRUE(reply.Data.empty());
}

TEST(DecodeJsonTest, MapsWithNumericKeys) {
  UsersResp reply;
  base::Error err =
      DecodeJson(R"({"data":{"3":{"id":3,"username":"a"},"x":{"id":1},"5":{"id":5}}})", reply);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("number x into a map key of type int64"));
  // The entry named "x" is dropped because its name is no decimal number, while the entries before
  // and after it are kept.
  EXPECT_THAT(reply.Data, ElementsAre(Pair(3, testing::_), Pair(5, testing::_)));
  EXPECT_EQ(reply.Data[3].UserName, "a");
}

TEST(DecodeJsonTest, ListElementMismatchLeavesAZeroElement) {
  Purview purview;
  base::Error err = DecodeJson(R"({"1":["a",2,"b"],"2":[]})", purview);
  ASSERT_TRUE(err);
  // The list is sized to three before its elements are decoded, so the refused 2 leaves an empty
  // string at its position and "b" keeps index 2.
  EXPECT_THAT(purview, ElementsAre(Pair("1", ElementsAre("a", "", "b")), Pair("2", ElementsAre())));
}

TEST(DecodeJsonTest, GenericValuesHoldNumbersAsDoubles) {
  ListResp reply;
  ASSERT_TRUE(DecodeJson(R"({"data":[{"id":1,"sub":{"n":[2,true,null,"t"]}},null]})", reply).ok());
  ASSERT_EQ(reply.Data.size(), 2u);
  // The text says 1, an integer, but generic values store it as 1.0. The dump below shows the same
  // for the nested 2, which prints as 2.0.
  EXPECT_TRUE(reply.Data[0]["id"].is_number_float());
  EXPECT_EQ(reply.Data[0]["id"].get<double>(), 1.0);
  EXPECT_EQ(nlohmann::json(reply.Data[0]["sub"]).dump(), R"({"n":[2.0,true,null,"t"]})");
  // A null element still takes its place in the list, as an empty value.
  EXPECT_TRUE(reply.Data[1].empty());

  MapResp list_as_map;
  EXPECT_TRUE(DecodeJson(R"({"data":[1]})", list_as_map));
}

}  // namespace
}  // namespace usercenter
