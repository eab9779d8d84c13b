// Runs the devstack-apollo program as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "base/http_client.h"

namespace {

using std::chrono::milliseconds;

class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_) fclose(stdout_);
  }
  std::string readLine() {
    char line[256] = {};
    if (stdout_ == nullptr || fgets(line, sizeof line, stdout_) == nullptr) return "";
    return line;
  }
  void signal(int number) { kill(pid_, number); }
  // The exit status, or -1 when it does not end within three seconds.
  int wait() {
    int status = 0;
    if (!base::Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                          milliseconds(3000))) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(DevstackApolloProgramTest, ServesReloadsOnSighupAndStopsOnSigterm) {
  std::string program = DEVSTACK_APOLLO_BIN;
  auto dir = std::filesystem::temp_directory_path() /
             ("devstack_apollo_main_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "application.properties") << "k=1\n";

  Program server({program, "--listen", "127.0.0.1:0", "--dir", dir.string(), "--app-id", "app",
                  "--hold-ms", "100"});
  int port = std::atoi(server.readLine().c_str());
  ASSERT_GT(port, 0);
  base::HttpClient client;
  std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/configs/app/default/application?releaseKey=";
  auto first = client.Get(url, milliseconds(2000));
  ASSERT_TRUE(first.ok()) << first.error.text();
  EXPECT_EQ(nlohmann::json::parse(first.value.body)["configurations"]["k"], "1");

  std::ofstream(dir / "application.properties") << "k=2\n";
  server.signal(SIGHUP);
  EXPECT_TRUE(base::Eventually([&] {
    auto got = client.Get(url, milliseconds(2000));
    return got.ok() && nlohmann::json::parse(got.value.body)["configurations"]["k"] == "2";
  }));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  std::filesystem::remove_all(dir);
}

TEST(DevstackApolloProgramTest, BadArgumentsAreRefused) {
  std::string program = DEVSTACK_APOLLO_BIN;
  Program missing_dir({program, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(missing_dir.wait(), 2);
  Program help({program, "--help"});
  EXPECT_THAT(help.readLine(), testing::HasSubstr("usage: devstack-apollo"));
  EXPECT_EQ(help.wait(), 0);
}

}  // namespace
