#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/thread_count.h"
#include "merchant/api/pb/api.pb.h"
#include "merchant/internal/mchsrv/server.h"
#include "merchant/pkg/db/testing/pool_fixture.h"
#include "tarvel/client/client.h"
#include "tarvel/errors.h"
#include "tarvel/server/server.h"

namespace mchsrv {
namespace {

using ::testing::HasSubstr;

// The merchant service on a real tarvel server on 127.0.0.1, called through the tarvel client.
class WireTest : public db::testing::PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    auto server = tarvel::NewServer("merchant");
    ASSERT_TRUE(server.ok()) << server.error.text();
    server_ = server.value;
    ASSERT_TRUE(server_->Register(NewReceiver(), {}).ok());
    serving_ = std::thread([this] { served_ = server_->Serve("tcp", "127.0.0.1:0"); });
    (void)base::Eventually([this] { return !server_->ListenAddr().empty(); });
    ASSERT_FALSE(server_->ListenAddr().empty()) << served_.text();
    auto client = tarvel::client::Client::Dial(server_->ListenAddr());
    ASSERT_TRUE(client.ok()) << client.error.text();
    client_ = std::move(client.value);
  }
  void TearDown() override {
    client_.reset();
    if (server_) {
      EXPECT_TRUE(server_->Close().ok());
      serving_.join();
      EXPECT_TRUE(served_.Is(tarvel::ErrShutdown)) << served_.text();
    }
    PoolFixture::TearDown();
  }

  base::Error getMchInfo(const std::string& name, pb::MchInfo* reply) {
    pb::ArgMch arg;
    arg.set_name(name);
    return client_->Call("merchant", "GetMchInfo", arg, reply);
  }

  // Hides the fixture's own server_, which is the database server and needs the qualified name
  // PoolFixture::server_.
  tarvel::ServerPtr server_;
  std::thread serving_;
  base::Error served_;
  std::unique_ptr<tarvel::client::Client> client_;
};

// Names that must never change what a statement does: they find nothing, and the service goes
// on answering.
TEST_F(WireTest, HostileNamesFindNothingAndChangeNothing) {
  struct Case {
    const char* label;
    std::string name;
  } cases[] = {
      {"1 MB", std::string(1 << 20, 'a')},        {"quotes", "acme' OR '1'='1"},
      {"comment", "acme'; DELETE FROM mch; -- "}, {"NUL bytes", std::string("ac\0me", 5)},
      {"backslashes", "acme\\' OR 1=1 #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pb::MchInfo mch;
    base::Error err = getMchInfo(c.name, &mch);
    EXPECT_EQ(err.text(), "sql: no rows in result set");

    pb::ArgSectionMch section;
    section.set_section_name(c.name);
    pb::MchInfo user_mch;
    EXPECT_TRUE(client_->Call("merchant", "GetUserMch", section, &user_mch).ok());
    EXPECT_EQ(user_mch.id(), 0);
  }
  pb::MchInfo acme;
  ASSERT_TRUE(getMchInfo("acme", &acme).ok());
  EXPECT_EQ(acme.name(), "acme");
}

TEST_F(WireTest, InvalidUtf8IsRefusedAndTheConnectionGoesOn) {
  pb::MchInfo reply;
  base::Error err = getMchInfo("\xff\xfe", &reply);
  EXPECT_THAT(err.text(), HasSubstr("UTF-8"));
  EXPECT_TRUE(client_->Echo().ok());
  EXPECT_TRUE(getMchInfo("acme", &reply).ok());
}

// GetMchInfo is a coroutine: calls waiting for a locked table hold no thread of the server,
// and an echo on the same loops is answered meanwhile.
TEST_F(WireTest, LookupsWaitingForALockedTableHoldNoThreadAndDelayNoEcho) {
  const db::testing::TestServer& database = PoolFixture::server_;
  db::testing::ScratchDatabase scratch(database);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  ASSERT_TRUE(scratch.Run("INSERT INTO mch (name, secret, `desc`) VALUES ('acme', 's', 'd')").ok());
  useDatabase(scratch.name());
  pb::MchInfo warm;
  ASSERT_TRUE(getMchInfo("acme", &warm).ok());
  ASSERT_TRUE(client_->Echo().ok());
  const size_t threads_idle = base::ThreadCount();

  db::testing::TableLock lock(database, scratch.name(), "mch");
  ASSERT_TRUE(lock.error().ok()) << lock.error().text();
  const size_t threads_locked = base::ThreadCount();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      pb::MchInfo reply;
      base::Error err = getMchInfo("acme", &reply);
      return err ? err.text() : reply.secret();
    }));
  }
  ASSERT_TRUE(base::Eventually([&] { return base::ThreadCount() >= threads_locked + 100; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 100 calling threads of the test; the server adds none for the calls it holds.
  const size_t threads_waiting = base::ThreadCount();
  const auto echo_started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client_->Echo(std::chrono::milliseconds(5000)).ok());
  const auto echo_took = std::chrono::steady_clock::now() - echo_started;
  std::printf(
      "threads: idle %zu, with the lock %zu, 100 calls waiting %zu (100 callers); echo %lld us\n",
      threads_idle, threads_locked, threads_waiting,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(echo_took).count()));
  EXPECT_EQ(threads_waiting, threads_locked + 100);
  for (const auto& call : calls) {
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  lock.Unlock();
  for (auto& call : calls) EXPECT_EQ(call.get(), "s");
}

}  // namespace
}  // namespace mchsrv
