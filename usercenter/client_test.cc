#include "usercenter/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/deadline.h"
#include "base/eventually.h"
#include "base/local_http_server.h"
#include "base/manual_clock.h"
#include "base/thread_count.h"
#include "tarvel/http/test_hold.h"
#include "tarvel/metrics/parse.h"
#include "usercenter/test_support.h"
#include "usercenter/tools.h"

namespace usercenter {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing::UnorderedElementsAre;
using testing_support::kApp;
using testing_support::kKey;
using testing_support::kToken;
using testing_support::RecordingServer;

// The timestamp value of a request target.
std::string timestampOf(const std::string& target) {
  size_t at = target.find("timestamp=");
  if (at == std::string::npos) return "";
  at += 10;
  // In "app=demo&timestamp=17&sign=S" the value starts at 19 and the next '&' is at 21, which
  // gives "17". Without a later '&', find returns npos and the huge length takes the rest of the
  // text.
  return target.substr(at, target.find('&', at) - at);
}

// "path?pairs&sign=S" where S is computed here from `signed_pairs`, the pairs that the
// signature covers, written out in sorted order with "T" standing for the timestamp.
std::string expectedTarget(const std::string& target, const std::string& path,
                           const std::string& pairs, const std::string& signed_pairs) {
  // Swaps the 11 characters of "timestamp=T" for the real value. The text must contain them:
  // replace throws std::out_of_range when find returns npos.
  auto withTime = [&](std::string text) {
    return text.replace(text.find("timestamp=T"), 11, "timestamp=" + timestampOf(target));
  };
  // The key goes into the hashed text alone and is absent from the target. The two lists of pairs
  // are separate because a repeated name is sent more often than it is signed.
  return path + "?" + withTime(pairs) + "&sign=" + Md5(withTime(signed_pairs) + "&key=" + kKey);
}

// The loop stores the names that end at a comma and the line after it stores the last one, so
// "a,b" gives "a" and "b", and an empty string gives one empty name.
std::vector<std::string> splitNames(const std::string& joined) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t comma; (comma = joined.find(',', start)) != std::string::npos; start = comma + 1) {
    names.push_back(joined.substr(start, comma - start));
  }
  names.push_back(joined.substr(start));
  return names;
}

// The id 7 comes back as userid=7 in the getPurview requests that follow a login. The value of
// purviews is a string that itself holds JSON text, hence the escaped quotes.
constexpr char kLoginReply[] =
    R"({"status":0,"msg":"ok","data":{"id":7,"username":"u","token":"0123456789abcdef0123456789abcdef",
        "purviews":"{\"1\":[\"a\",\"b\",\"b&c\"],\"2\":[\"c\"]}"}})";

TEST(NewTest, ValuesByPosition) {
  Client empty = New("http://h", "app");
  EXPECT_EQ(empty.Url(), "");
  EXPECT_EQ(empty.TokenCache(), nullptr);
  EXPECT_EQ(empty.TimeOut(), 0ms);
  EXPECT_EQ(New().TokenCache(), nullptr);

  Client three = New("http://h", "app", "key");
  EXPECT_EQ(three.Url(), "http://h");
  EXPECT_EQ(three.AppName(), "app");
  EXPECT_EQ(three.Key(), "key");
  ASSERT_NE(three.TokenCache(), nullptr);
  EXPECT_EQ(three.TokenCache()->lifetime(), 864000s);
  EXPECT_EQ(three.TokenCache()->sweep_interval(), 864000s);
  EXPECT_EQ(three.TokenCache()->max_entries(), 100000u);
  EXPECT_EQ(three.TimeOut(), 5s);

  Client four = New("http://h", "app", "key", 60);
  EXPECT_EQ(four.TokenCache()->lifetime(), 60s);
  EXPECT_EQ(four.TimeOut(), 5s);

  Client five = New("http://h", "app", "key", 864000, 30);
  EXPECT_EQ(five.TimeOut(), 30s);
  EXPECT_NE(five.TokenCache(), three.TokenCache());  // every New makes its own cache

  Client copy = five;
  EXPECT_EQ(copy.TokenCache(), five.TokenCache());
}

TEST(NewTest, EmptyClientSendsNothing) {
  Client empty = New("http://h", "app");
  EXPECT_EQ(empty.Login("u", "p", "1.2.3.4").error, ErrNotConfigured());
  EXPECT_EQ(empty.Ops().error, ErrNotConfigured());
  // Operations that start from the cached user find none and report that, instead of the missing
  // configuration. GetUserInfo and UserPurviews do so with two different errors, and P just
  // answers false.
  EXPECT_EQ(empty.GetUserInfo(kToken).error, ErrTokenExpired());
  EXPECT_EQ(empty.UserPurviews(kToken, {"a"}).error, ErrPurviewTokenExpired());
  EXPECT_FALSE(empty.P(kToken, "a", 0));
}

TEST(NewTest, ReplacingClientsLeavesNoThreads) {
  // The copy gives the cache two holders, so its resources must go when the last of them does. No
  // request is made, so nothing needs to listen at the address.
  auto makeAndDrop = [] {
    Client client = New("http://127.0.0.1:1", kApp, kKey, 864000, 30);
    Client copy = client;
  };
  makeAndDrop();  // lets a sanitizer runtime start its own helper thread before the count
  size_t before = base::ThreadCount();
  // Twenty rounds make a leak plain: one thread left behind per client would raise the count by
  // 20.
  for (int i = 0; i < 20; ++i) makeAndDrop();
  // A joined thread can still be counted for a moment while the kernel finishes its exit, and
  // threads of the tests that ran before in this process may end meanwhile: the count must not
  // have grown.
  (void)base::Eventually([&] { return base::ThreadCount() <= before; });
  // The result of the wait is dropped and the count read again here, so that a failure prints both
  // numbers.
  EXPECT_LE(base::ThreadCount(), before);
}

// Each call of client() makes a new client with a cache of its own. A test that logs in and then
// uses the token has to keep the returned client in a variable.
class RecordedClientTest : public testing::Test {
 protected:
  Client client(const std::string& path = "") { return New(server_.Url(path), kApp, kKey); }
  RecordingServer server_;
};

TEST_F(RecordedClientTest, GetUsersInfoSendsTheEscapedCommaAndSignsIt) {
  // The users come as an object whose member names are the ids written as text, not as an array.
  server_.Answer("/Api/user/getUserInfo", R"({"status":0,"data":{"3":{"id":3},"5":{"id":5}}})");
  auto users = client().GetUsersInfo({"3", "5"});
  ASSERT_TRUE(users.ok()) << users.error.text();
  EXPECT_EQ(users.value.size(), 2u);
  auto targets = server_.targets();
  ASSERT_EQ(targets.size(), 1u);
  // The ids are joined to "3,5" and the comma is escaped as %2C. The signed text holds the escaped
  // form too, so signing comes after the encoding.
  EXPECT_EQ(targets[0],
            expectedTarget(targets[0], "/Api/user/getUserInfo", "app=demo&id=3%2C5&timestamp=T",
                           "app=demo&id=3%2C5&timestamp=T"));
}

TEST_F(RecordedClientTest, ArrayParameterIsSentOncePerPieceAndSignedByItsLast) {
  server_.Answer("/Api/login/login", kLoginReply);
  server_.Answer("/Api/user/getPurview", R"({"status":0,"data":{}})");
  // One client serves the whole test, because UserPurviews takes the user's id from the login
  // cached here.
  Client uc = client();
  ASSERT_TRUE(uc.Login("u", "p", "10.0.0.1").ok());

  // pairs is what is sent and signed_pairs what the signature covers. For a, b and c, three apps[]
  // pairs are sent but just apps[]=c is signed. An empty list still sends one empty apps[], and
  // "x|y" is split at the bar into two pieces, of which y is signed.
  struct Case {
    std::vector<std::string> apps;
    const char* pairs;
    const char* signed_pairs;
  } cases[] = {
      {{"a", "b", "c"},
       "app=demo&apps%5B%5D=a&apps%5B%5D=b&apps%5B%5D=c&timestamp=T&userid=7",
       "app=demo&apps%5B%5D=c&timestamp=T&userid=7"},
      {{},
       "app=demo&apps%5B%5D=&timestamp=T&userid=7",
       "app=demo&apps%5B%5D=&timestamp=T&userid=7"},
      {{"x|y"},
       "app=demo&apps%5B%5D=x&apps%5B%5D=y&timestamp=T&userid=7",
       "app=demo&apps%5B%5D=y&timestamp=T&userid=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs);
    ASSERT_TRUE(uc.UserPurviews(kToken, c.apps).ok());
    // The server also holds the targets of the login and of the earlier cases, so the last one
    // belongs to this call.
    std::string target = server_.targets().back();
    EXPECT_EQ(target, expectedTarget(target, "/Api/user/getPurview", c.pairs, c.signed_pairs));
  }
}

TEST_F(RecordedClientTest, BaseAddressQueryIsSortedInAndSigned) {
  server_.Answer("/uc/Api/resources/getJob", R"({"status":0,"data":[]})");
  // The path of the base address goes in front of the API path, and its query joins the other
  // pairs before sorting: a[] lands ahead of app and x at the end.
  Client uc = client("/uc?x=1&a%5B%5D=z");
  ASSERT_TRUE(uc.GetJobs(4).ok());
  // Both calls use the same path and differ in the parameter alone. id sorts before timestamp and
  // userid after it, which moves the pair in the expected text.
  ASSERT_TRUE(uc.UserJobs(4).ok());
  auto targets = server_.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], expectedTarget(targets[0], "/uc/Api/resources/getJob",
                                       "a%5B%5D=z&app=demo&id=4&timestamp=T&x=1",
                                       "a%5B%5D=z&app=demo&id=4&timestamp=T&x=1"));
  EXPECT_EQ(targets[1], expectedTarget(targets[1], "/uc/Api/resources/getJob",
                                       "a%5B%5D=z&app=demo&timestamp=T&userid=4&x=1",
                                       "a%5B%5D=z&app=demo&timestamp=T&userid=4&x=1"));
}

TEST_F(RecordedClientTest, LoginSendsThePasswordDigestOnly) {
  server_.Answer("/Api/login/login", kLoginReply);
  // The space in the user name shows the form encoding: it must arrive as '+', and be signed as
  // '+'.
  ASSERT_TRUE(client().Login("u s", "secret", "10.0.0.1").ok());
  std::string target = server_.targets().back();
  // No name is repeated in a login, so the same pairs serve as the sent and the signed text.
  std::string pairs =
      "app=demo&ip=10.0.0.1&password=" + Md5("secret") + "&timestamp=T&username=u+s";
  EXPECT_EQ(target, expectedTarget(target, "/Api/login/login", pairs, pairs));
}

TEST_F(RecordedClientTest, ArgumentTestsSendNothing) {
  Client uc = client();
  // The calls run while this list is built; the loop below just looks at the errors they returned.
  // The tokens with '-' are 16 + 1 + 15 = 32 characters long, so their length is right and the
  // character alone makes them fail. A malformed token gives GetUserInfo this error, whereas a
  // well-formed unknown one counts as expired.
  std::vector<std::pair<const char*, base::Error>> cases = {
      {"login without ip", uc.Login("u", "p", "").error},
      {"login without user", uc.Login("", "p", "1.2.3.4").error},
      {"token of 31", uc.VerifyTokenLogin(std::string(31, 'a')).error},
      {"token of 33", uc.VerifyTokenLogin(std::string(33, 'a')).error},
      {"token with -", uc.VerifyTokenLogin("0123456789abcdef-123456789abcdef").error},
      {"user info token of 31", uc.GetUserInfo(std::string(31, 'a')).error},
      {"user info token with -", uc.GetUserInfo("0123456789abcdef-123456789abcdef").error},
      {"password", uc.Password("u", "", "n")},
      {"upper-case e-mail", uc.ResetPassword("Alice@example.com")},
      {"e-mail without top level", uc.ResetPassword("alice@example")},
      {"e-mail with short top level", uc.ResetPassword("alice@example.c")},
      {"e-mail with two @", uc.ResetPassword("a@b@example.com")},
      {"e-mail with empty label", uc.ResetPassword("a..b@example.com")},
      {"no ids", uc.GetUsersInfo({}).error},
      {"server api", uc.VerifyServerApi("m", "", "1.2.3.4", "s").error},
  };
  for (const auto& [name, err] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(err, ErrInvalidArgument());
    EXPECT_EQ(err.text(), "参数错误");
  }
  // All cases share one server, so a single check after the loop covers them together.
  EXPECT_TRUE(server_.targets().empty());
}

TEST_F(RecordedClientTest, StatusOtherThan200FailsWithTheStatusLine) {
  // The body would decode as a success, so the failure can come from the status alone: even 201 is
  // not accepted.
  server_.Answer("/Api/resources/ops", R"({"status":0,"data":[]})", 201);
  auto ops = client().Ops();
  ASSERT_FALSE(ops.ok());
  EXPECT_EQ(ops.error.text(), "http statusCode:201 Created");
  // No answer was set for the path of Teams, and the server replies to such a path with 404.
  EXPECT_EQ(client().Teams().error.text(), "http statusCode:404 Not Found");
}

TEST_F(RecordedClientTest, MetricsCountRequestsByPathAndResult) {
  const std::string ops = "/Api/resources/ops";
  // Other tests in this process request the same path, so the counters need not start at zero. The
  // values are read before the calls and the checks compare the increase.
  const double ok_before = tarvel::metrics::DefaultRegistryValue("usercenter_requests_total",
                                                                 {{"path", ops}, {"result", "ok"}});
  const double error_before = tarvel::metrics::DefaultRegistryValue(
      "usercenter_requests_total", {{"path", ops}, {"result", "error"}});
  const double timed_before = tarvel::metrics::DefaultRegistryValue(
      "usercenter_request_duration_seconds_count", {{"path", ops}});
  server_.Answer(ops, R"({"status":0,"data":[]})");
  ASSERT_TRUE(client().Ops().ok());
  ASSERT_TRUE(client().Ops().ok());
  // A second Answer for the same path replaces the first, which turns the next call into a
  // failure.
  server_.Answer(ops, R"({"status":0,"data":[]})", 500);
  ASSERT_FALSE(client().Ops().ok());
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("usercenter_requests_total",
                                                  {{"path", ops}, {"result", "ok"}}),
            ok_before + 2);
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("usercenter_requests_total",
                                                  {{"path", ops}, {"result", "error"}}),
            error_before + 1);
  // The duration is recorded for failed requests as well: two successes and one error make three.
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("usercenter_request_duration_seconds_count",
                                                  {{"path", ops}}),
            timed_before + 3);
}

// The count of usercenter_requests_total for `path` and `result`.
double requestCount(const std::string& path, const std::string& result) {
  return tarvel::metrics::DefaultRegistryValue("usercenter_requests_total",
                                               {{"path", path}, {"result", result}});
}

TEST_F(RecordedClientTest, RepliesThatRefuseOrDoNotDecodeAreNotCountedOk) {
  const std::string ops = "/Api/resources/ops";
  struct Case {
    const char* name;
    const char* body;
    const char* result;
  } cases[] = {
      {"status 0", R"({"status":0,"data":[]})", "ok"},
      {"status not 0", R"({"status":1002,"msg":"签名错误"})", "refused"},
      {"not JSON", "<html>", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, double> before;
    for (const char* result : {"ok", "refused", "error"})
      before[result] = requestCount(ops, result);
    server_.Answer(ops, c.body);
    (void)client().Ops();
    for (const char* result : {"ok", "refused", "error"}) {
      EXPECT_EQ(requestCount(ops, result), before[result] + (result == std::string(c.result)))
          << result;
    }
  }
}

TEST(RefusedLoginTest, AWrongKeyOrProjectCountsAsRefused) {
  auto centre = testing_support::StartUserCentre();
  ASSERT_NE(centre, nullptr);
  const std::string login = "/Api/login/login";
  const Client wrong_key = New(centre->Url(), kApp, "not the key");
  const Client wrong_project = New(centre->Url(), "not the app", kKey);
  const double ok_before = requestCount(login, "ok");
  const double refused_before = requestCount(login, "refused");
  EXPECT_EQ(wrong_key.Login("alice", "pa55", "1.2.3.4").error.text(), "签名错误");
  EXPECT_FALSE(wrong_project.Login("alice", "pa55", "1.2.3.4").ok());
  EXPECT_EQ(requestCount(login, "ok"), ok_before);
  EXPECT_EQ(requestCount(login, "refused"), refused_before + 2);
}

TEST_F(RecordedClientTest, MalformedReplyFailsBothLogins) {
  // This text lacks its closing brace. Login must report the decoding failure and not the
  // "refused" that stands in the part that could be read.
  server_.Answer("/Api/login/login", R"({"status":1,"msg":"refused")");
  server_.Answer("/Api/login/tokenLogin", "<html>");
  Client uc = client();
  auto login = uc.Login("u", "p", "1.2.3.4");
  ASSERT_FALSE(login.ok());
  EXPECT_THAT(login.error.text(), StartsWith("json: "));
  auto verify = uc.VerifyTokenLogin(kToken);
  ASSERT_FALSE(verify.ok());
  EXPECT_THAT(verify.error.text(), StartsWith("json: "));
  // A login that fails leaves no user in the cache.
  EXPECT_EQ(uc.TokenCache()->size(), 0u);
}

TEST_F(RecordedClientTest, MismatchedDataFailsLoginWithTheMessageAndVerifyWithTheDecoding) {
  // The text is valid JSON, but the id is a string where a number is expected, so the failure
  // arises while the fields are decoded and not while the text is parsed.
  constexpr char kBadId[] =
      R"({"status":0,"msg":"bad id","data":{"id":"7","token":"0123456789abcdef0123456789abcdef"}})";
  server_.Answer("/Api/login/login", kBadId);
  server_.Answer("/Api/login/tokenLogin", kBadId);
  Client uc = client();
  const std::string decoding = "json: cannot unmarshal string into field data.id of type int64";

  // When the reply has a message, Login returns that message as its error and prints the decoding
  // failure to standard output. The capture has to start before the call.
  testing::internal::CaptureStdout();
  auto login = uc.Login("u", "p", "1.2.3.4");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), decoding + "\n");
  EXPECT_EQ(login.error.text(), "bad id");
  // The fields decoded before the mismatch must not leak out: the value is that of a fresh
  // UserInfo.
  EXPECT_EQ(login.value, UserInfo{});

  // VerifyTokenLogin returns the decoding failure itself, although this reply has a message too,
  // and prints nothing.
  testing::internal::CaptureStdout();
  auto verify = uc.VerifyTokenLogin(kToken);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(verify.error.text(), decoding);
  EXPECT_EQ(uc.TokenCache()->size(), 0u);

  // Without a message Login, too, fails with the decoding failure.
  server_.Answer("/Api/login/login", R"({"status":0,"data":{"id":"7"}})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(uc.Login("u", "p", "1.2.3.4").error.text(), decoding);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(RecordedClientTest, UnusablePurviewsStillLogIn) {
  // Each value is a valid JSON string, so the reply itself decodes. Its content is empty, no JSON,
  // an array where an object is needed, or an object without entries; in all four cases the login
  // succeeds with no permissions.
  for (const char* purviews : {R"("")", R"("not json")", R"("[1]")", R"("{}")"}) {
    SCOPED_TRACE(purviews);
    server_.Answer("/Api/login/login", std::string(R"({"status":0,"data":{"id":1,"token":")") +
                                           kToken + R"(","purviews":)" + purviews + "}}");
    auto user = client().Login("u", "p", "1.2.3.4");
    ASSERT_TRUE(user.ok()) << user.error.text();
    EXPECT_TRUE(user.value.PurviewsJson.empty());
    EXPECT_EQ(user.value.Purviews, "");
  }
}

TEST_F(RecordedClientTest, TransportFailureNamesTheAddressWithoutItsQuery) {
  std::string gone;
  {
    // The server lives just long enough to hand out an address; after the block it no longer
    // listens there, so the connection fails.
    RecordingServer unused;
    gone = unused.Url();
  }
  auto login = New(gone, kApp, kKey).Login("u", "secret", "1.2.3.4");
  ASSERT_FALSE(login.ok());
  EXPECT_THAT(login.error.text(), StartsWith("Get \"" + gone + "/Api/login/login\": "));
  // The full address of a login holds the password digest and the signature. The error text stops
  // at the path, so that neither ends up where errors are printed.
  EXPECT_THAT(login.error.text(), Not(HasSubstr(Md5("secret"))));
  EXPECT_THAT(login.error.text(), Not(HasSubstr("sign=")));

  // Without a scheme the address cannot be parsed, and the call fails before any connection is
  // tried.
  EXPECT_THAT(New("127.0.0.1:1", kApp, kKey).Ops().error.text(), StartsWith("parse "));
}

TEST(LinkTest, ServerApiAndTokenLoginPickTheirSeparator) {
  Client uc = New("http://h", kApp, kKey);
  std::string link = uc.ServerApi("http://s/p", "merchant", "k2", "10.0.0.1");
  // The time is chosen inside ServerApi, so the test reads it out of the link; 6 is the length of
  // "_time=".
  std::string time = link.substr(link.find("_time=") + 6);
  time = time.substr(0, time.find('&'));
  // The signature is made with the key passed in the call, "k2", not with the client's own key.
  EXPECT_EQ(link, "http://s/p?_from=merchant&_time=" + time + "&_ip=10.0.0.1&_sign=" +
                      Md5("_from=merchant&_time=" + time + "&_ip=10.0.0.1&key=k2"));
  // An address that already has a query is continued with '&'; a second '?' would not start a new
  // one.
  EXPECT_THAT(uc.ServerApi("http://s/p?a=1", "m", "k", "ip"),
              StartsWith("http://s/p?a=1&_from=m&"));

  // The app name of the client becomes _from. Unlike a ServerApi link, this one has neither time
  // nor signature.
  EXPECT_EQ(uc.TokenLogin("http://s/p", "T0", "1.2.3.4"),
            "http://s/p?_from=demo&_token=T0&_ip=1.2.3.4");
  EXPECT_EQ(uc.TokenLogin("http://s/p?a=1", "T0", "ip"),
            "http://s/p?a=1&_from=demo&_token=T0&_ip=ip");
}

using UserCentreClientTest = testing_support::UserCentreTest;

TEST_F(UserCentreClientTest, LoginProcessesPurviewsAndCachesTheUser) {
  auto user = client_.Login("alice", "pa55", "10.0.0.1");
  ASSERT_TRUE(user.ok()) << user.error.text();
  EXPECT_EQ(user.value.Id, 1);
  EXPECT_EQ(user.value.UserName, "alice");
  EXPECT_EQ(user.value.NickName, "Alice");
  EXPECT_EQ(user.value.SectionId, 2);
  EXPECT_EQ(user.value.Sex, 2);
  EXPECT_EQ(user.value.Avatar, "a.png");
  EXPECT_EQ(user.value.Token.size(), 32u);
  EXPECT_GT(user.value.TokenExpire, 0);
  // PurviewsJson keeps the permissions by group, so mch.read stands in both groups here.
  EXPECT_EQ(user.value.PurviewsJson,
            (Purview{{"1", {"mch.read", "mch.write"}}, {"2", {"app.list", "mch.read"}}}));
  // Purviews joins the names of all groups and holds a name once: four entries with mch.read twice
  // become three names. Their order is left open, hence the unordered comparison.
  EXPECT_THAT(splitNames(user.value.Purviews),
              UnorderedElementsAre("mch.read", "mch.write", "app.list"));

  auto cached = client_.GetUserInfo(user.value.Token);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached.value, user.value);

  auto again = client_.VerifyTokenLogin(user.value.Token);
  ASSERT_TRUE(again.ok()) << again.error.text();
  EXPECT_EQ(again.value, user.value);

  // A replacement client knows nobody.
  client_ = New(centre_->Url(), kApp, kKey);
  // The token passed verification a moment ago, yet GetUserInfo looks in the client's own cache
  // and does not ask the user centre.
  EXPECT_EQ(client_.GetUserInfo(user.value.Token).error.text(), "token过期");
}

TEST_F(UserCentreClientTest, RefusalsCarryTheUserCentresMessage) {
  EXPECT_EQ(client_.Login("alice", "wrong", "10.0.0.1").error.text(), "用户名或密码错误");
  // An unknown user gets the same text as a wrong password, so the message does not tell which
  // names exist.
  EXPECT_EQ(client_.Login("nobody", "pa55", "10.0.0.1").error.text(), "用户名或密码错误");
  // kToken is well formed and passes the argument test, so this refusal comes from the user
  // centre.
  EXPECT_EQ(client_.VerifyTokenLogin(kToken).error.text(), "token无效");
  // The key is not sent, so a different one shows up as a signature that does not match, while a
  // different app name is refused as unknown.
  EXPECT_EQ(New(centre_->Url(), kApp, "other-key").Login("alice", "pa55", "1.2.3.4").error.text(),
            "签名错误");
  EXPECT_EQ(New(centre_->Url(), "other", kKey).Login("alice", "pa55", "1.2.3.4").error.text(),
            "app不存在");
  EXPECT_EQ(client_.TokenCache()->size(), 0u);
}

TEST_F(UserCentreClientTest, PasswordsAndUsers) {
  // The refused change must leave the password as it was, since the next call still needs "pa55".
  EXPECT_EQ(client_.Password("alice", "wrong", "n3w").text(), "用户名或密码错误");
  ASSERT_TRUE(client_.Password("alice", "pa55", "n3w").ok());
  EXPECT_FALSE(client_.Login("alice", "pa55", "1.2.3.4").ok());
  EXPECT_TRUE(client_.Login("alice", "n3w", "1.2.3.4").ok());

  EXPECT_TRUE(client_.ResetPassword("alice@example.com").ok());
  EXPECT_EQ(client_.ResetPassword("zed@example.com").text(), "邮箱不存在");

  // Unknown ids are left out without an error: three are asked for and two come back.
  auto users = client_.GetUsersInfo({"1", "2", "9"});
  ASSERT_TRUE(users.ok()) << users.error.text();
  ASSERT_EQ(users.value.size(), 2u);
  EXPECT_EQ(users.value[2].UserName, "bob");
  // Here Purviews holds the JSON text as sent, whereas after a login it holds the joined names.
  EXPECT_EQ(users.value[1].Purviews,
            R"({"1":["mch.read","mch.write"],"2":["app.list","mch.read"]})");
  EXPECT_EQ(client_.GetUsersInfo({"x"}).error.text(), "参数错误");
}

TEST_F(UserCentreClientTest, OrganisationQueries) {
  auto tree = client_.GetSectionsTree(1);
  ASSERT_TRUE(tree.ok()) << tree.error.text();
  EXPECT_EQ(tree.value["name"], "HQ");
  // Generic values hold each number as a double, so even an id written as an integer is a float
  // here.
  EXPECT_TRUE(tree.value["id"].is_number_float());
  EXPECT_EQ(tree.value["children"][0]["name"], "Ops");
  EXPECT_EQ(client_.GetSectionsTree(99).error.text(), "部门不存在");

  auto users = client_.SectionUsers(2);
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users.value.size(), 2u);

  auto job = client_.GetJobs(1);
  ASSERT_TRUE(job.ok());
  // ASSERT ends the test on an empty list, before the element access below could read past its
  // end.
  ASSERT_EQ(job.value.size(), 1u);
  EXPECT_EQ(job.value[0]["name"], "Manager");
  auto user_job = client_.UserJobs(1);  // alice holds job 1
  ASSERT_TRUE(user_job.ok());
  ASSERT_EQ(user_job.value.size(), 1u);
  EXPECT_EQ(user_job.value[0]["name"], "Manager");
  // The 2 is a user's id, not a job's: UserJobs returns the job which that user holds.
  EXPECT_EQ(client_.UserJobs(2).value[0]["name"], "Analyst");

  auto ops = client_.Ops();
  ASSERT_TRUE(ops.ok());
  EXPECT_EQ(ops.value.size(), 1u);
  auto teams = client_.Teams();
  ASSERT_TRUE(teams.ok());
  EXPECT_EQ(teams.value[0]["name"], "Onboarding");
}

TEST_F(UserCentreClientTest, VerifyServerApiAsksTheUserCentre) {
  // The link is signed with kKey, because the user centre must arrive at the same signature for
  // "merchant".
  std::string link = client_.ServerApi("http://s/p", "merchant", kKey, "10.0.0.1");
  std::string time = link.substr(link.find("_time=") + 6);
  time = time.substr(0, time.find('&'));
  // _sign is the last parameter, so the rest of the link is the signature and needs no cut at '&'.
  std::string sign = link.substr(link.find("_sign=") + 6);
  auto genuine = client_.VerifyServerApi("merchant", time, "10.0.0.1", sign);
  ASSERT_TRUE(genuine.ok()) << genuine.error.text();
  EXPECT_TRUE(genuine.value);
  // Just the address differs from the genuine call. It is part of the signed text, so the old
  // signature no longer fits.
  auto forged = client_.VerifyServerApi("merchant", time, "10.0.0.2", sign);
  EXPECT_FALSE(forged.value);
  EXPECT_EQ(forged.error.text(), "签名无效");
}

TEST(TimeLimitTest, SlowAnswerFailsWithinTheLimit) {
  devstack::usercenter::Options options;
  // The delay applies to this path alone, so the later call of Teams is answered without it.
  options.delay_path = "/Api/resources/ops";
  options.delay = 10s;
  auto centre = testing_support::StartUserCentre(options);
  ASSERT_NE(centre, nullptr);
  // The limit is far below the delay, yet leaves a loaded machine time for the next call.
  Client uc = New(Settings{centre->Url(), kApp, kKey, 1h, 1h, 1s});
  auto start = std::chrono::steady_clock::now();
  auto ops = uc.Ops();
  EXPECT_FALSE(ops.ok());
  EXPECT_THAT(ops.error.text(), StartsWith("Get \"" + centre->Url("/Api/resources/ops") + "\": "));
  // 5 s lies between the limit of 1 s and the delay of 10 s: a client that waited for the answer
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto teams = uc.Teams();  // the client stays usable
  EXPECT_TRUE(teams.ok()) << teams.error.text();
}

TEST(RequestCapTest, RequestsPastTheCapWaitAndOnlyAFullLineIsRefused) {
  tarvel::http::HoldGate gate;
  base::LocalHttpServer centre;
  centre.http().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/uc/Api/resources/ops") gate.Hold();
    response.set_content(R"({"status":0,"data":[]})", "application/json");
  });
  ASSERT_TRUE(centre.Start());
  const tarvel::http::HoldGate::Releaser releaser = gate.ReleaseOnExit();
  Settings settings{centre.Url("/uc"), kApp, kKey, 1h, 1h, 30s};
  settings.max_concurrent_requests = 1;  // and a line of 16
  const Client uc = New(settings);
  const Client copy = uc;  // copies share the places and the line
  const std::string teams = "/Api/resources/teams";
  const double refused_before =
      tarvel::metrics::DefaultRegistryValue("usercenter_requests_refused_total", {{"path", teams}});

  // One call under way, held by the centre, and sixteen waiting behind it.
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (size_t i = 0; i < 1 + kWaitingPerPlace; ++i) {
    callers.emplace_back([&] {
      // A probe below may hold a place in the line for a moment: try until this call has one.
      base::Result<std::vector<JsonObject>> ops;
      do {
        ops = uc.Ops();
      } while (ops.error == ErrTooManyRequests());
      ok += ops.ok();
      EXPECT_TRUE(ops.ok()) << ops.error.text();
    });
  }
  ASSERT_EQ(gate.WaitForHeld(1, 10s), 1);
  // Until the line is full, a probe waits in it until its deadline; then it is refused at once.
  base::Error probe;
  EXPECT_TRUE(base::Eventually([&] {
    base::DeadlineScope scope(base::DeadlineClock::now() + 20ms);
    probe = copy.Teams().error;
    return probe.Is(ErrTooManyRequests());
  })) << probe.text();
  EXPECT_EQ(
      tarvel::metrics::DefaultRegistryValue("usercenter_requests_refused_total", {{"path", teams}}),
      refused_before + 1);
  gate.Release();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ok.load(), 1 + kWaitingPerPlace);
  auto after = copy.Teams();  // the places are given back
  EXPECT_TRUE(after.ok()) << after.error.text();
}

TEST(RequestCapTest, ConcurrentCallsPastTheCapAllSucceed) {
  auto centre = testing_support::StartUserCentre();
  ASSERT_NE(centre, nullptr);
  Settings settings{centre->Url(), kApp, kKey, 1h, 1h, 30s};
  settings.max_concurrent_requests = 2;
  const Client uc = New(settings);
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&] { ok += uc.Login("alice", "pa55", "1.2.3.4").ok(); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ok.load(), 24);
}

TEST(CacheExpiryTest, UserIsForgottenAfterTheLifetime) {
  auto centre = testing_support::StartUserCentre();
  ASSERT_NE(centre, nullptr);
  base::ManualClock clock;
  Settings settings{centre->Url(), kApp, kKey, 500ms, 10ms, 5s};
  settings.cache_clock = clock.Reader();
  Client uc = New(std::move(settings));
  auto user = uc.Login("alice", "pa55", "1.2.3.4");
  ASSERT_TRUE(user.ok()) << user.error.text();
  clock.Advance(499ms);
  EXPECT_TRUE(uc.GetUserInfo(user.value.Token).ok());
  clock.Advance(1ms);
  EXPECT_EQ(uc.GetUserInfo(user.value.Token).error.text(), "token过期");
  EXPECT_FALSE(uc.P(user.value.Token, "mch.read", 1));
}

TEST(ConcurrencyTest, ManyCallsOnOneClient) {
  auto centre = testing_support::StartUserCentre();
  ASSERT_NE(centre, nullptr);
  Client uc = New(centre->Url(), kApp, kKey);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them thanks to the join.
    threads.emplace_back([&, t] {
      Client mine = uc;  // copies share the cache and the connections
      for (int i = 0; i < 10; ++i) {
        // Odd threads log in as alice and even ones as bob, so both users are in the shared cache
        // at once.
        auto user = mine.Login(t % 2 ? "alice" : "bob", t % 2 ? "pa55" : "pw", "1.2.3.4");
        if (!user.ok()) continue;
        bool cached = mine.GetUserInfo(user.value.Token).ok();
        // alice has mch.read and bob does not, so P must be true exactly for odd t. A token that
        // led to the other user's entry would show here.
        bool purview = mine.P(user.value.Token, "mch.read", 1) == (t % 2 == 1);
        if (cached && purview && mine.UserPurviews(user.value.Token, {"merchant"}).ok()) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 10 rounds each make 80; a round with any failed step is not counted.
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace usercenter
