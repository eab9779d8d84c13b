// The built tarvel-echo-server program: start on port 0, answer calls and echo frames, stop in
// order on SIGTERM.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tarvel/client/client.h"
#include "tools/tarvel_echo_server/echo.pb.h"

namespace {

// Relative to the test's working directory, build/tools/tarvel_echo_server.
constexpr char kProgram[] = "../../bin/tarvel-echo-server";

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child start(std::vector<std::string> args) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    std::vector<char*> argv;
    std::string program = kProgram;
    argv.push_back(program.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(kProgram, argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  child.out = fdopen(pipe_fds[0], "r");
  return child;
}

// Closes the child's standard output first: a write blocked on the full pipe then fails, and
// a child that ends by the SIGPIPE gets -1.
int waitExit(const Child& child) {
  fclose(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EchoServerTest, ServesEchoAndStopsOnSigterm) {
  Child child = start({"--listen", "127.0.0.1:0", "--service", "echo-test"});
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, child.out), nullptr);
  std::string text(line);
  ASSERT_THAT(text, ::testing::StartsWith("listening on 127.0.0.1:"));
  std::string addr = text.substr(13, text.size() - 14);

  {
    auto client = tarvel::client::Client::Dial(addr);
    ASSERT_TRUE(client.ok()) << client.error.text();
    tarvel_echo::EchoMessage arg, reply;
    arg.set_payload(std::string("\x00\xff payload", 10));
    EXPECT_TRUE(client.value->Call("echo-test", "Echo", arg, &reply).ok());
    EXPECT_EQ(reply.payload(), arg.payload());
    EXPECT_TRUE(client.value->Echo().ok());
    EXPECT_EQ(client.value->Call("echo", "Echo", arg, &reply).text(), "can not find service: echo");
  }
  kill(child.pid, SIGTERM);
  EXPECT_EQ(waitExit(child), 0);
}

// Standard output a pipe nobody reads after the first line: each of thousands of calls to a
// missing method logs a line, and the loop they share still answers at once.
TEST(EchoServerTest, UndrainedStandardOutputDoesNotStallTheLoop) {
  Child child = start({"--listen", "127.0.0.1:0", "--service", "echo-test", "--loops", "1"});
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, child.out), nullptr);
  std::string text(line);
  ASSERT_THAT(text, ::testing::StartsWith("listening on 127.0.0.1:"));
  std::string addr = text.substr(13, text.size() - 14);
  // The smallest pipe the system allows, so that it is full after a few dozen lines.
  (void)fcntl(fileno(child.out), F_SETPIPE_SZ, 4096);

  // In a function of its own, so that the server is stopped whatever fails.
  [&] {
    auto client = tarvel::client::Client::Dial(addr);
    ASSERT_TRUE(client.ok()) << client.error.text();
    tarvel_echo::EchoMessage arg, reply;
    for (int i = 0; i < 3000; ++i) {
      base::Error err =
          client.value->Call("echo-test", "Missing", arg, &reply, nullptr, std::chrono::seconds(3));
      ASSERT_EQ(err.text(), "can not find method: Missing") << "call " << i;
    }
    auto fresh = tarvel::client::Client::Dial(addr);
    ASSERT_TRUE(fresh.ok()) << fresh.error.text();
    EXPECT_TRUE(fresh.value->Echo(std::chrono::seconds(3)).ok());
  }();
  kill(child.pid, SIGTERM);
  EXPECT_EQ(waitExit(child), 0);
}

TEST(EchoServerTest, UsageAndListenErrors) {
  EXPECT_EQ(waitExit(start({})), 2);
  EXPECT_EQ(waitExit(start({"--listen", "nowhere"})), 1);
}

}  // namespace
