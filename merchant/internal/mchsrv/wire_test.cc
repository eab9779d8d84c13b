#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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
    ASSERT_FALSE(server_->Register(NewReceiver(), {}));
    serving_ = std::thread([this] { served_ = server_->Serve("tcp", "127.0.0.1:0"); });
    for (int i = 0; i < 5000 && server_->ListenAddr().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(server_->ListenAddr().empty()) << served_.text();
    auto client = tarvel::client::Client::Dial(server_->ListenAddr());
    ASSERT_TRUE(client.ok()) << client.error.text();
    client_ = std::move(client.value);
  }
  void TearDown() override {
    client_.reset();
    if (server_) {
      EXPECT_FALSE(server_->Close());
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
    EXPECT_FALSE(client_->Call("merchant", "GetUserMch", section, &user_mch));
    EXPECT_EQ(user_mch.id(), 0);
  }
  pb::MchInfo acme;
  ASSERT_FALSE(getMchInfo("acme", &acme));
  EXPECT_EQ(acme.name(), "acme");
}

TEST_F(WireTest, InvalidUtf8IsRefusedAndTheConnectionGoesOn) {
  pb::MchInfo reply;
  base::Error err = getMchInfo("\xff\xfe", &reply);
  EXPECT_THAT(err.text(), HasSubstr("UTF-8"));
  EXPECT_FALSE(client_->Echo());
  EXPECT_FALSE(getMchInfo("acme", &reply));
}

}  // namespace
}  // namespace mchsrv
