#include "apollo/dump_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "apollo/client.h"
#include "base/local_http_server.h"
#include "tools/devstack/apollo/config_service.h"

namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

// Waits up to two seconds for `condition`.
bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(2000);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A client with the local dump on, against a configuration service on loopback, in a scratch
// working directory; STATE_DIRECTORY is unset around each test.
class DumpFileTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("STATE_DIRECTORY");
    previous_dir_ = std::filesystem::current_path();
    dir_ =
        std::filesystem::temp_directory_path() / ("apollo_dump_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::current_path(dir_ / "work");
    service_.Register(server_.http());
    ASSERT_TRUE(server_.Start());
    conf_->AppID = "app";
    conf_->Cluster = "default";
    conf_->IP = "127.0.0.1:" + std::to_string(server_.port());
    conf_->NameSpaceNames = {"application"};
    conf_->EnableLocalCache = true;
  }
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
    service_.Shutdown();
    unsetenv("STATE_DIRECTORY");
    std::filesystem::current_path(previous_dir_);
    std::filesystem::remove_all(dir_);
  }
  base::Error start() {
    client_ = apollo::NewClient(conf_, kTimings);
    return client_->Start();
  }
  void setStateDirectory(const std::string& value) { setenv("STATE_DIRECTORY", value.c_str(), 1); }

  static constexpr apollo::ClientTimings kTimings{milliseconds(20), milliseconds(5000),
                                                  milliseconds(2000)};
  devstack::ConfigService service_{{"app", "default", milliseconds(200), ""}};
  base::LocalHttpServer server_;
  apollo::ConfPtr conf_ = std::make_shared<apollo::Conf>();
  apollo::ClientPtr client_;
  std::filesystem::path dir_, previous_dir_;
};

TEST_F(DumpFileTest, DirectoryIsTheFirstStateDirectoryElseTheWorkingDirectory) {
  struct Case {
    const char* state_directory;  // nullptr: unset
    std::string path;
  };
  const Case cases[] = {
      {nullptr, ".app_default"},
      {"", ".app_default"},
      {"/var/lib/merchant", "/var/lib/merchant/.app_default"},
      {"/var/lib/merchant/", "/var/lib/merchant/.app_default"},
      {"/var/lib/a:/var/lib/b", "/var/lib/a/.app_default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_directory == nullptr ? "unset" : c.state_directory);
    if (c.state_directory == nullptr) {
      unsetenv("STATE_DIRECTORY");
    } else {
      setStateDirectory(c.state_directory);
    }
    EXPECT_EQ(apollo::dumpFilePath(".app_default"), c.path);
  }
}

TEST_F(DumpFileTest, TheDumpInTheStateDirectoryServesAStartWithTheCentreDown) {
  std::filesystem::create_directories(dir_ / "state");
  setStateDirectory((dir_ / "state").string());
  service_.Publish("application", "a=1\n");
  ASSERT_TRUE(start().ok());
  client_->Stop();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state" / ".app_default"));
  EXPECT_FALSE(std::filesystem::exists(".app_default"));

  conf_->IP = "127.0.0.1:1";
  base::Error err = start();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(client_->GetStringValue("a", ""), "1");
}

TEST_F(DumpFileTest, CentreDownAndNoDumpNamesBoth) {
  setStateDirectory((dir_ / "state").string());
  conf_->IP = "127.0.0.1:1";
  base::Error err = start();
  EXPECT_THAT(err.text(),
              testing::StartsWith(
                  "neither the configuration centre nor the local dump gave the configuration: "
                  "centre: "));
  EXPECT_THAT(err.text(), HasSubstr("127.0.0.1:1"));
  EXPECT_THAT(err.text(), HasSubstr("; local dump: open " + (dir_ / "state").string() +
                                    "/.app_default: No such file or directory"));
}

TEST_F(DumpFileTest, AFailedWriteIsReportedOnceUntilAWriteSucceeds) {
  const std::filesystem::path state = dir_ / "state";  // missing: every write fails
  setStateDirectory(state.string());
  testing::internal::CaptureStdout();
  service_.Publish("application", "a=1\n");
  base::Error err = start();
  const auto applied = [&](const char* value) {
    return waitUntil([&] { return client_->GetStringValue("a", "") == value; });
  };
  service_.Publish("application", "a=2\n");
  const bool second = applied("2");
  std::filesystem::create_directories(state);
  service_.Publish("application", "a=3\n");
  const bool written = waitUntil([&] { return std::filesystem::exists(state / ".app_default"); });
  std::filesystem::remove_all(state);
  service_.Publish("application", "a=4\n");
  const bool fourth = applied("4");
  client_->Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(second && written && fourth);

  const std::string line = "err: local dump not written: create " + state.string() +
                           "/.app_default.XXXXXX: No such file or directory\n";
  EXPECT_EQ(out, line + line);
}

}  // namespace
