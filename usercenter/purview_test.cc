/*
 * Tests the permission calls of Client from login to answer. PurviewTest logs a user in against
 * canned replies, so each test chooses the purviews text, and then checks how P evaluates
 * expressions. PurviewMapTest runs against the substitute user centre and follows the maps that
 * UserPurviews caches for GetPurview, including their loss at the next login. In both fixtures a
 * login has to come first, since the calls find the user through the token it cached.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usercenter/client.h"
#include "usercenter/test_support.h"

namespace usercenter {
namespace {

using testing::ElementsAre;
using testing::Pair;
using testing_support::kApp;
using testing_support::kKey;
using testing_support::kToken;

// A client with one logged-in user whose purviews are `purviews` (a JSON object text).
class PurviewTest : public testing::Test {
 protected:
  void login(const std::string& purviews) {
    // "purviews" is sent as a string holding JSON text, not as a nested object, which is the form
    // UserInfo receives it in.
    nlohmann::json reply = {
        {"status", 0},
        {"data", {{"id", 7}, {"token", kToken}, {"purviews", purviews}}},
    };
    server_.Answer("/Api/login/login", reply.dump());
    ASSERT_TRUE(client_.Login("u", "p", "1.2.3.4").ok());
  }

  testing_support::RecordingServer server_;
  // Members are initialised in declaration order, so server_ must stay above client_, whose
  // initialiser asks it for its URL.
  Client client_ = New(server_.Url(), kApp, kKey);
};

TEST_F(PurviewTest, ExpressionCases) {
  // Application 1 has a name that itself contains "&". "b&c" in 1 is still split and fails for
  // want of "c", while "x|b&c" is split on "|" and finds the whole name. "a&c" holds only in
  // application 0, where "a" comes from 1 and "c" from 2.
  login(R"({"1":["a","b","b&c"],"2":["c"],"3":[]})");
  struct Case {
    const char* expression;
    int64_t app;
    bool granted;
  } cases[] = {
      {"a", 1, true},      {"c", 1, false},   {"c", 2, true},   {"c", 0, true},
      {"a", 4, false},     {"a", 3, false},   {"a|x", 1, true}, {"x|y", 1, false},
      {"a&b", 1, true},    {"a&c", 1, false}, {"a&c", 0, true}, {"x|b&c", 1, true},
      {"x|b&d", 1, false}, {"b&c", 1, false}, {"A", 1, false},  {" a", 1, false},
      {"", 1, false},      {"a|", 1, true},   {"|", 1, false},  {"a&", 1, false},
      {"a,b", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expression << " in " << c.app);
    EXPECT_EQ(client_.P(kToken, c.expression, c.app), c.granted);
  }
  // No login cached this token, so P answers false even for a name that application 1 grants.
  EXPECT_FALSE(client_.P("ffffffffffffffffffffffffffffffff", "a", 1));
}

TEST_F(PurviewTest, UserWithoutPurviewsHoldsNone) {
  login("");
  EXPECT_FALSE(client_.P(kToken, "a", 0));
  EXPECT_FALSE(client_.P(kToken, "", 0));
  EXPECT_FALSE(client_.P(kToken, "a|", 1));
}

using PurviewMapTest = testing_support::UserCentreTest;

TEST_F(PurviewMapTest, GetPurviewNeedsAFreshUserPurviewsAfterEachLogin) {
  auto user = client_.Login("alice", "pa55", "1.2.3.4");
  ASSERT_TRUE(user.ok()) << user.error.text();
  const std::string& token = user.value.Token;
  // The login alone does not fill the maps; GetPurview has nothing to read until UserPurviews has
  // run.
  EXPECT_EQ(client_.GetPurview(token, "merchant").error.text(), "token 过期");

  auto maps = client_.UserPurviews(token, {"merchant", "channel", "unknown"});
  ASSERT_TRUE(maps.ok()) << maps.error.text();
  // The maps are ordered by key, hence "channel" before "merchant" although the request named them
  // the other way round. "unknown" is absent from the answer.
  EXPECT_THAT(maps.value,
              ElementsAre(Pair("channel", ElementsAre(Pair("menus", ElementsAre("c.list")))),
                          Pair("merchant", ElementsAre(Pair("menus", ElementsAre("mch.list"))))));
  auto merchant = client_.GetPurview(token, "merchant");
  ASSERT_TRUE(merchant.ok());
  EXPECT_THAT(merchant.value, ElementsAre(Pair("menus", ElementsAre("mch.list"))));
  // An application without a map gives the same error as an expired token.
  EXPECT_EQ(client_.GetPurview(token, "unknown").error.text(), "token 过期");

  // A new login of the same user drops the maps, for every token of the user.
  ASSERT_TRUE(client_.Login("alice", "pa55", "1.2.3.4").ok());
  EXPECT_EQ(client_.GetPurview(token, "merchant").error.text(), "token 过期");
}

TEST_F(PurviewMapTest, UnknownTokenSendsNothing) {
  // Both calls return at the lookup of the cached user, before any request is made.
  EXPECT_EQ(client_.UserPurviews(kToken, {"merchant"}).error.text(), "token 过期");
  EXPECT_EQ(client_.GetPurview(kToken, "merchant").error.text(), "token 过期");
}

}  // namespace
}  // namespace usercenter
