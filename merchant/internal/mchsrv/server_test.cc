#include "merchant/internal/mchsrv/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "merchant/config/config.h"
#include "merchant/internal/errs/errs.h"
#include "merchant/internal/mchsrv/fault_guard.h"
#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/testing/pool_fixture.h"
#include "merchant/pkg/log/log.h"
#include "merchant/pkg/log/test_util.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/event_loop.h"
#include "tarvel/runtime/sleep.h"
#include "tarvel/server/peer.h"
#include "tools/devstack/usercenter/user_centre.h"
#include "usercenter/errors.h"

namespace mchsrv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace log = merchant::log;

// The service log of this test binary, written to a file so that tests can read their entries.
class LogFile {
 public:
  // Built on first use and kept for the rest of the process, so log::Init runs once however many
  // tests ask for the file.
  static LogFile& Get() {
    static LogFile file;
    return file;
  }
  // The entries written since the last call.
  std::string Take() {
    (void)log::Close();
    std::string all = log::testing::ReadFile(path_);
    // seen_ is the file size at the last call: with 200 bytes seen and 300 in the file, the last
    // 100 are returned. The min keeps substr from throwing should the file be shorter than before.
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

 private:
  // A directory of its own, so that test runs side by side never share the file.
  LogFile() : path_(dir_.path() / "mchsrv_server_test.log") {
    base::Error err = log::Init(path_.string(), "debug");
    EXPECT_TRUE(err.ok()) << err.text();
  }
  log::testing::TempDir dir_;
  std::filesystem::path path_;
  size_t seen_ = 0;
};

// Calls Server's methods on the fixture's database, with an empty call context unless a test makes
// its own.
class LookupTest : public db::testing::PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    // Throws away what earlier tests logged. Logging has to go on working after this, although
    // Take closes the log first.
    LogFile::Get().Take();
  }
  Server server_;
  tarvel::Context ctx_;
};

TEST_F(LookupTest, GetMchInfoAnswersWithoutId) {
  pb::ArgMch arg;
  arg.set_name("acme");
  pb::MchInfo reply;
  ASSERT_TRUE(db::testing::RunOnLoop(server_.GetMchInfo(ctx_, arg, &reply)).ok());
  EXPECT_EQ(reply.id(), 0);
  EXPECT_EQ(reply.name(), "acme");
  EXPECT_EQ(reply.secret(), "acme-secret");
  EXPECT_EQ(reply.desc(), "Acme shop");
  EXPECT_EQ(reply.notify_endpoint(), "https://acme.example/notify");
  EXPECT_EQ(reply.notify_method(), 1);
  EXPECT_TRUE(reply.only_success());
}

TEST_F(LookupTest, GetMchInfoLogsAndReturnsTheQueryError) {
  pb::ArgMch arg;
  arg.set_name("nobody");
  pb::MchInfo reply;
  base::Error err = db::testing::RunOnLoop(server_.GetMchInfo(ctx_, arg, &reply));
  // Equality with the database layer's own error: GetMchInfo hands it on unwrapped, so callers see
  // exactly its text.
  EXPECT_TRUE(err == db::ErrNoRows);
  EXPECT_EQ(err.text(), "sql: no rows in result set");
  // The raw string includes the JSON quotes and the comma, so message and error must be neighbours
  // in the same entry.
  EXPECT_THAT(LogFile::Get().Take(),
              HasSubstr(R"("msg":"GetMchInfo failed","error":"sql: no rows in result set")"));
}

TEST_F(LookupTest, EntriesOfACallerWithACertificateNameIt) {
  tarvel::tls::PeerIdentity peer;
  peer.common_name = "mchctl";
  // The peer identity travels as a context value under kPeerKey. This is the one thing the lookup
  // takes from its context, and it only affects the log entry.
  const tarvel::Context ctx = ctx_.WithValue(
      tarvel::kPeerKey, std::make_shared<const tarvel::tls::PeerIdentity>(std::move(peer)));
  pb::ArgMch arg;
  arg.set_name("nobody");
  pb::MchInfo reply;
  EXPECT_TRUE(db::testing::RunOnLoop(server_.GetMchInfo(ctx, arg, &reply)));
  EXPECT_THAT(LogFile::Get().Take(),
              HasSubstr(R"("error":"sql: no rows in result set","peer":"mchctl")"));
}

TEST_F(LookupTest, GetUserMchAnswersTheFirstRowWithIdButNoSecret) {
  pb::ArgSectionMch arg;
  arg.set_section_name("sales");
  pb::MchInfo reply;
  ASSERT_TRUE(db::testing::RunOnLoop(server_.GetUserMch(ctx_, arg, &reply)).ok());
  EXPECT_EQ(reply.id(), 1);
  EXPECT_EQ(reply.name(), "acme");
  EXPECT_EQ(reply.secret(), "");
  EXPECT_EQ(reply.desc(), "Acme shop");
  EXPECT_TRUE(reply.only_success());

  // Only assignments with status 0 count.
  arg.set_section_name("retired");
  pb::MchInfo none;
  ASSERT_TRUE(db::testing::RunOnLoop(server_.GetUserMch(ctx_, arg, &none)).ok());
  EXPECT_EQ(none.ByteSizeLong(), 0u);
}

TEST_F(LookupTest, OnlySuccessTwoIsTrueForGetMchInfoAndFalseForGetUserMch) {
  pb::ArgMch by_name;
  by_name.set_name("initech");
  pb::MchInfo info;
  ASSERT_TRUE(db::testing::RunOnLoop(server_.GetMchInfo(ctx_, by_name, &info)).ok());
  EXPECT_TRUE(info.only_success());

  pb::ArgSectionMch by_section;
  by_section.set_section_name("ops");
  pb::MchInfo assigned;
  ASSERT_TRUE(db::testing::RunOnLoop(server_.GetUserMch(ctx_, by_section, &assigned)).ok());
  EXPECT_EQ(assigned.id(), 3);
  EXPECT_FALSE(assigned.only_success());
}

TEST_F(LookupTest, GetUserMchPassesConversionErrorsOnWithoutLogging) {
  pb::ArgSectionMch arg;
  // This section refers to a merchant that does not exist, so its row fails on a NULL merchant id
  // rather than being skipped.
  arg.set_section_name("orphan");
  pb::MchInfo reply;
  EXPECT_TRUE(db::testing::RunOnLoop(server_.GetUserMch(ctx_, arg, &reply)));
  EXPECT_EQ(LogFile::Get().Take(), "");
}

TEST_F(LookupTest, ListsInQueryOrder) {
  pb::ArgAppList apps_arg;
  apps_arg.set_mch_id("acme");
  pb::AppList apps;
  ASSERT_TRUE(db::testing::RunOnLoop(server_.GetAppList(ctx_, apps_arg, &apps)).ok());
  ASSERT_EQ(apps.apps_size(), 2);
  EXPECT_EQ(apps.apps(0).app(), "game1");
  EXPECT_EQ(apps.apps(1).app(), "game2");
  EXPECT_EQ(apps.apps(1).name(), "Game Two");

  pb::ArgChannelList channels_arg;
  channels_arg.set_mch_id("acme");
  channels_arg.set_type(pb::APP);
  pb::ChannelList channels;
  ASSERT_TRUE(db::testing::RunOnLoop(server_.GetChannelList(ctx_, channels_arg, &channels)).ok());
  ASSERT_EQ(channels.channels_size(), 2);
  EXPECT_EQ(channels.channels(0).channel(), "ch_a");
  EXPECT_EQ(channels.channels(1).name(), "Channel C");
}

TEST_F(LookupTest, EmptyListsAreNotErrors) {
  pb::ArgAppList apps_arg;
  apps_arg.set_mch_id("empty");
  pb::AppList apps;
  EXPECT_TRUE(db::testing::RunOnLoop(server_.GetAppList(ctx_, apps_arg, &apps)).ok());
  EXPECT_EQ(apps.apps_size(), 0);

  // An unnamed channel type is passed on as it is: no channel has minigame 6.
  pb::ArgChannelList channels_arg;
  channels_arg.set_mch_id("acme");
  channels_arg.set_type(static_cast<pb::ChannelType>(7));
  pb::ChannelList channels;
  EXPECT_TRUE(db::testing::RunOnLoop(server_.GetChannelList(ctx_, channels_arg, &channels)).ok());
  EXPECT_EQ(channels.channels_size(), 0);
}

TEST_F(LookupTest, MissingRequiredFieldsGiveTheMissingParameterError) {
  pb::MchInfo info;
  pb::AppList apps;
  pb::ChannelList channels;
  pb::ArgChannelList channel_arg;
  // Sets only the optional field of each list call, so the missing merchant alone must cause the
  // refusal.
  channel_arg.set_app_id("game1");
  pb::ArgAppList app_arg;
  app_arg.set_channel_id("ch_a");
  EXPECT_TRUE(db::testing::RunOnLoop(server_.GetMchInfo(ctx_, pb::ArgMch(), &info)) ==
              errs::ErrMissingParameters);
  EXPECT_TRUE(db::testing::RunOnLoop(server_.GetUserMch(ctx_, pb::ArgSectionMch(), &info)) ==
              errs::ErrMissingParameters);
  EXPECT_TRUE(db::testing::RunOnLoop(server_.GetAppList(ctx_, app_arg, &apps)) ==
              errs::ErrMissingParameters);
  EXPECT_TRUE(db::testing::RunOnLoop(server_.GetChannelList(ctx_, channel_arg, &channels)) ==
              errs::ErrMissingParameters);
  // The text is pinned because callers receive it as the answer to their call.
  EXPECT_EQ(errs::ErrMissingParameters.text(),
            "missing required parameters, please refer to the document");
  // The refusal comes before the query and before any logging, also in GetMchInfo, which logs
  // query failures.
  EXPECT_EQ(LogFile::Get().Take(), "");
}

// Starts a user centre for each test, points the shared client at it and drives Login on an event
// loop of its own. The client is process-wide state, so TearDown must reset it before the centre
// goes away.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MERCHANT_SOURCE_DIR is set by the build, so the seed is found whatever directory the test
    // runs in.
    auto seed = devstack::usercenter::LoadSeed(std::string(MERCHANT_SOURCE_DIR) +
                                               "/tools/devstack/usercenter/sample_seed.json");
    ASSERT_TRUE(seed.ok()) << seed.error.text();
    devstack::usercenter::Options options;
    options.key = "login-test-key";
    centre_ = std::make_unique<devstack::usercenter::UserCentre>(seed.value, options);
    ASSERT_TRUE(centre_->Start());
    // Comes after Start, as the client needs the URL of the running centre. The key must equal the
    // one in options above.
    config::initUcClient({centre_->Url(), "merchant", "login-test-key"});
    LogFile::Get().Take();
  }

  void TearDown() override {
    // Drops the client's keep-alive connections first (the blocking client's and those of the
    // loop's exchanges), so that the centre stops at once.
    config::initUcClient({});
    loop_.reset();
    centre_.reset();
  }

  // Runs the Login coroutine on the fixture's loop, as the server does, and waits for it.
  base::Error login(const pb::ArgLogin& arg, pb::UserInfo* reply) {
    std::promise<base::Error> done;
    // The callback runs on the loop's thread while this one waits. Capturing done by reference is
    // fine because get() does not return before the value is set; for the same reason arg and
    // reply stay valid throughout. Calling this from the loop's own thread would block for ever.
    tarvel::runtime::Spawn(*loop_, server_.Login(ctx_, arg, reply),
                           [&](base::Error err) { done.set_value(err); });
    return done.get_future().get();
  }

  pb::ArgLogin passwordArg(const std::string& password) {
    pb::ArgLogin arg;
    arg.set_user_name("alice");
    arg.set_pass_word(password);
    return arg;
  }

  std::unique_ptr<devstack::usercenter::UserCentre> centre_;
  Server server_;
  tarvel::Context ctx_;
  std::unique_ptr<tarvel::runtime::EventLoop> loop_ =
      std::move(tarvel::runtime::EventLoop::Start("login-test").value);
};

TEST_F(LoginTest, PasswordThenTokenLoginFillTheReply) {
  pb::UserInfo user;
  ASSERT_TRUE(login(passwordArg("alice-local-pass"), &user).ok());
  EXPECT_EQ(user.id(), 1);
  EXPECT_EQ(user.user_name(), "alice");
  EXPECT_EQ(user.nick_name(), "Alice");
  EXPECT_EQ(user.section_id(), 2);
  EXPECT_EQ(user.sex(), 2);
  EXPECT_EQ(user.purviews(), "mch.read,mch.write,app.list");
  EXPECT_EQ(user.avatar(), "https://example.com/avatar/alice.png");
  EXPECT_EQ(user.token().size(), 32u);
  EXPECT_GT(user.token_expire(), 0);
  EXPECT_EQ(user.mch_id(), "");

  // A token wins over a (wrong) password.
  pb::ArgLogin by_token = passwordArg("wrong");
  by_token.set_token(user.token());
  pb::UserInfo again;
  ASSERT_TRUE(login(by_token, &again).ok());
  EXPECT_EQ(again.id(), 1);
  EXPECT_EQ(again.token(), user.token());
}

TEST_F(LoginTest, FailureLogsTheUserNameOnly) {
  pb::UserInfo user;
  pb::ArgLogin arg = passwordArg("secret-wrong-password");
  arg.set_token("");
  EXPECT_TRUE(login(arg, &user));
  // A failed login leaves the reply empty, so no part of a user reaches the caller.
  EXPECT_EQ(user.ByteSizeLong(), 0u);
  const std::string entries = LogFile::Get().Take();
  EXPECT_THAT(entries, HasSubstr(R"("msg":"Login failed")"));
  // The logged argument is the protobuf text form of a message holding the user name alone;
  // neither password nor token may appear in it.
  EXPECT_THAT(entries, HasSubstr(R"("param":"user_name:\"alice\" ")"));
  EXPECT_THAT(entries, Not(HasSubstr("secret-wrong-password")));

  pb::ArgLogin bad_token;
  // Has the 32 characters of a real token but was not issued by this centre, so the login fails on
  // the value and not on its length.
  bad_token.set_token("0123456789abcdef0123456789abcdef");
  bad_token.set_pass_word("another-secret");
  EXPECT_TRUE(login(bad_token, &user));
  const std::string token_entries = LogFile::Get().Take();
  // No user name was given, so nothing of the argument is left to log.
  EXPECT_THAT(token_entries, HasSubstr(R"("param":"")"));
  EXPECT_THAT(token_entries, Not(HasSubstr("0123456789abcdef")));
  EXPECT_THAT(token_entries, Not(HasSubstr("another-secret")));
}

TEST_F(LoginTest, EmptyArgumentIsRefusedByTheClient) {
  pb::UserInfo user;
  base::Error err = login(pb::ArgLogin(), &user);
  // With neither token nor user name there is nothing to log in with. Login passes the client's
  // own error on and still logs the failure.
  EXPECT_TRUE(err.Is(usercenter::ErrInvalidArgument()));
  EXPECT_THAT(LogFile::Get().Take(), HasSubstr(R"("msg":"Login failed")"));
}

// The guard Login runs in: a fault leaves a "panic:" entry with its text and the stack, and
// becomes the call's error; the calling thread carries on.
TEST(FaultGuardTest, FaultsBecomeLoggedErrors) {
  LogFile::Get().Take();
  // Each row pairs a fault with the text the caller gets and the form in the log, where JSON
  // escapes the inner quotes. The thrown 42 is no std::exception and has no what(), so a fixed
  // text stands in.
  const struct {
    std::function<base::Error()> call;
    std::string text;
    std::string logged;  // the text as a JSON string
  } faults[] = {
      {[]() -> base::Error { throw std::runtime_error("user centre reply \"broke\""); },
       R"(user centre reply "broke")", R"("user centre reply \"broke\"")"},
      {[]() -> base::Error { throw 42; }, "unknown exception", R"("unknown exception")"},
  };
  for (const auto& fault : faults) {
    // That this returns at all is part of the test: an exception that got through would end the
    // loop early.
    EXPECT_EQ(GuardFaults(fault.call).text(), fault.text);
    const std::string entries = LogFile::Get().Take();
    EXPECT_THAT(entries, HasSubstr(R"("lv":"error")"));
    // logged brings its own quotes, so the pieces join to one run of JSON with message, error and
    // stack in this order.
    EXPECT_THAT(entries, HasSubstr(R"("msg":"panic:","error":)" + fault.logged + R"(,"stack":")"));
    // The stack: frames of this test binary, one a line.
    EXPECT_THAT(entries,
                HasSubstr(std::filesystem::read_symlink("/proc/self/exe").filename().string()));
    // In a raw string this is a backslash and an n, the JSON escape for a line break, which shows
    // that the stack spans several lines.
    EXPECT_THAT(entries, HasSubstr(R"(\n)"));
  }
}

tarvel::runtime::Async<base::Result<int>> faultAfterSuspending() {
  co_await tarvel::runtime::SleepUntil(base::DeadlineClock::now() + std::chrono::milliseconds(1));
  throw std::runtime_error("user centre client broke");
}

// A fault in the work a call awaits on its loop, before or after the work suspends, is logged
// "panic:" and becomes the call's error; the loop goes on.
TEST(FaultGuardTest, FaultsOfAwaitedWorkOnALoopBecomeLoggedErrors) {
  LogFile::Get().Take();
  auto loop = tarvel::runtime::EventLoop::Start("guard-loop");
  ASSERT_TRUE(loop.ok());
  using Work = std::function<tarvel::runtime::Async<base::Result<int>>()>;
  const std::pair<Work, std::string> cases[] = {
      {faultAfterSuspending, "user centre client broke"},
      {[]() -> tarvel::runtime::Async<base::Result<int>> { throw std::logic_error("before"); },
       "before"},
  };
  for (const auto& [work, text] : cases) {
    std::promise<base::Result<int>> result;
    tarvel::runtime::Spawn(*loop.value, GuardFaultsOnLoop<int>(work),
                           [&](base::Result<int> got) { result.set_value(std::move(got)); });
    const base::Result<int> got = result.get_future().get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error.text(), text);
    EXPECT_THAT(LogFile::Get().Take(), HasSubstr(R"("msg":"panic:","error":")" + text));
  }
}

TEST(FaultGuardTest, ReturnsTheCallsOwnOutcomeWithoutLogging) {
  LogFile::Get().Take();
  EXPECT_TRUE(GuardFaults([] { return base::Error(); }).ok());
  EXPECT_TRUE(GuardFaults([] { return errs::ErrMissingParameters; }) == errs::ErrMissingParameters);
  EXPECT_EQ(LogFile::Get().Take(), "");
}

}  // namespace
}  // namespace mchsrv
