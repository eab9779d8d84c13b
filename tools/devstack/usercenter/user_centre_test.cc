/*
 * Checks the seed parser by itself and the substitute centre over real HTTP. Each fixture test
 * gets a new centre with one user, starts it, and sends it requests whose query strings are signed
 * by the client's own code. Refusals are recognised by the text of their body, so a test looks at
 * what came back and not at an HTTP status.
 */
#include "tools/devstack/usercenter/user_centre.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "usercenter/tools.h"

namespace devstack::usercenter {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The tests below repeat this password and these purviews as literals, so change them together.
constexpr char kSeed[] = R"({"users":[{"id":1,"username":"alice","password":"pa55",
  "purviews":{"1":["a"]}}]})";

TEST(SeedTest, RefusesMalformedSeeds) {
  struct Case {
    const char* seed;
    const char* error;
  } cases[] = {
      {"[", "not a JSON object"},
      {"{}", "\"users\" must be an array"},
      {R"({"users":[{"username":"a","password":"p"}]})", "integer \"id\""},
      {R"({"users":[{"id":1,"password":"p"}]})", "needs a \"username\""},
      {R"({"users":[{"id":1,"username":"a"}]})", "needs a \"password\""},
      {R"({"users":[{"id":1,"username":"a","password":"p"},{"id":1,"username":"b","password":"p"}]})",
       "user id 1 repeats"},
      {R"({"users":[{"id":1,"username":"a","password":"p","purviews":{"1":[2]}}]})",
       "list of texts"},
      {R"({"users":[],"sections":[{"name":"x"}]})", "\"sections\" needs an integer \"id\""},
      {R"({"users":[],"permissions":{"x":{}}})", "maps user ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto seed = ParseSeed(c.seed);
    // Stops at the first seed that parses, because there would be no error text to compare.
    ASSERT_FALSE(seed.ok());
    EXPECT_THAT(seed.error.text(), HasSubstr(c.error));
  }
}

TEST(SeedTest, RecordsHoldNoPasswordAndPurviewsAsText) {
  auto seed = ParseSeed(kSeed);
  ASSERT_TRUE(seed.ok()) << seed.error.text();
  const SeedUser& user = seed.value.users.at(0);
  EXPECT_FALSE(user.record.contains("password"));
  // The seed gives purviews as a JSON object, while the record holds the same data serialised to a
  // string.
  EXPECT_EQ(user.record["purviews"], R"({"1":["a"]})");
  EXPECT_EQ(user.password_md5, ::usercenter::Md5("pa55"));
}

TEST(SampleSeedTest, Loads) {
  auto seed =
      LoadSeed(std::string(MERCHANT_SOURCE_DIR) + "/tools/devstack/usercenter/sample_seed.json");
  ASSERT_TRUE(seed.ok()) << seed.error.text();
  EXPECT_FALSE(seed.value.users.empty());
}

class UserCentreTest : public testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against a centre
  // that did not start.
  void SetUp() override {
    auto seed = ParseSeed(kSeed);
    ASSERT_TRUE(seed.ok());
    Options options;
    options.app_name = "app";
    options.key = "k";
    centre_ = std::make_unique<UserCentre>(std::move(seed.value), std::move(options));
    // The default port 0 takes a free one, so runs side by side do not collide.
    ASSERT_TRUE(centre_->Start());
  }
  // A transport error is returned as text in place of the body, so it appears in the failed
  // expectation.
  std::string get(const std::string& target) {
    auto response = http_.Get(centre_->Url(target), 5s);
    return response.ok() ? response.value.body : response.error.text();
  }
  std::string signedTarget(const std::string& path, const std::string& query) {
    // The key must equal options.key in SetUp, or every request is refused.
    return path + "?" + ::usercenter::buildQueryString(query, "k");
  }

  // Declared before http_, so the client is destroyed first and the centre stops after it.
  std::unique_ptr<UserCentre> centre_;
  base::HttpClient http_;
};

TEST_F(UserCentreTest, ChecksAppAndSignature) {
  EXPECT_THAT(get("/Api/resources/ops?app=app&timestamp=1"), HasSubstr("签名错误"));
  // This sign is well formed but made with another key.
  EXPECT_THAT(get("/Api/resources/ops?app=app&timestamp=1&sign=" +
                  ::usercenter::Md5("app=app&timestamp=1&key=other")),
              HasSubstr("签名错误"));
  // Correctly signed for app "x", so the refusal can only come from the app check.
  EXPECT_THAT(get(signedTarget("/Api/resources/ops", "app=x&timestamp=1")), HasSubstr("app不存在"));
  // The signature covers the pairs in any order.
  EXPECT_EQ(get(signedTarget("/Api/resources/ops", "timestamp=1&app=app")),
            R"({"data":[],"msg":"ok","status":0})");
}

TEST_F(UserCentreTest, IssuesTokensThatTokenLoginAccepts) {
  std::string body = get(signedTarget(
      "/Api/login/login",
      "app=app&ip=1.2.3.4&password=" + ::usercenter::Md5("pa55") + "&timestamp=1&username=alice"));
  // With exceptions off, bad JSON gives a discarded value, which the next line reports with the
  // body.
  auto reply = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << body;
  EXPECT_EQ(reply["status"], 0);
  std::string token = reply["data"]["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The letter p is no hexadecimal digit, so a random token cannot contain this text by chance.
  EXPECT_THAT(body, testing::Not(HasSubstr("pa55")));

  auto again = nlohmann::json::parse(
      get(signedTarget("/Api/login/tokenLogin", "app=app&timestamp=1&token=" + token)));
  EXPECT_EQ(again["data"]["username"], "alice");
  EXPECT_THAT(get(signedTarget("/Api/login/tokenLogin", "app=app&timestamp=1&token=x")),
              HasSubstr("token无效"));
}

}  // namespace
}  // namespace devstack::usercenter
