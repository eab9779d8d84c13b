// Runs the devstack-nacos program as a person or a script would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/http_client.h"

namespace {

using std::chrono::milliseconds;

// A child running devstack-nacos with `args`, its standard output readable through `out`.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn(std::vector<std::string> args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    std::string program = DEVSTACK_NACOS_BIN;
    argv.push_back(program.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  return {pid, fdopen(pipe_fds[0], "r")};
}

int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(FILE* in) {
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  fclose(in);
  return text;
}

TEST(DevstackNacosTest, PrintsItsPortServesAndStopsOnSigterm) {
  Child child = spawn(
      {"--listen", "127.0.0.1:0", "--unhealthy-after-ms", "1000", "--expire-after-ms", "2000"});
  ASSERT_GT(child.pid, 0);
  int port = 0;
  ASSERT_EQ(fscanf(child.out, "%d", &port), 1);
  ASSERT_GT(port, 0);

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    base::HttpClient http;
    base::Result<base::HttpResponse> registered =
        http.Do({"POST", base + "/nacos/v1/ns/instance", "serviceName=svc&ip=10.0.0.5&port=9000",
                 "application/x-www-form-urlencoded", milliseconds(5000)});
    ASSERT_TRUE(registered.ok()) << registered.error.text();
    EXPECT_EQ(registered.value.body, "ok");
    base::Result<base::HttpResponse> services =
        http.Get(base + "/nacos/v1/ns/service/list?pageNo=1&pageSize=10", milliseconds(5000));
    ASSERT_TRUE(services.ok());
    EXPECT_EQ(services.value.body, R"({"count":1,"doms":["svc"]})");
  }
  kill(child.pid, SIGTERM);
  EXPECT_EQ(waitExit(child.pid), 0);
  fclose(child.out);
}

TEST(DevstackNacosTest, HelpAndBadFlags) {
  Child help = spawn({"--help"});
  EXPECT_THAT(readAll(help.out), testing::HasSubstr("usage: devstack-nacos --listen HOST:PORT"));
  EXPECT_EQ(waitExit(help.pid), 0);

  const std::vector<std::vector<std::string>> kBad = {
      {},
      {"--listen"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:99999"},
      {"--listen", "127.0.0.1:0", "--expire-after-ms", "soon"},
      {"--listen", "127.0.0.1:0", "--verbose", "1"},
  };
  for (const auto& args : kBad) {
    SCOPED_TRACE(testing::PrintToString(args));
    Child child = spawn(args);
    EXPECT_EQ(readAll(child.out), "");
    EXPECT_EQ(waitExit(child.pid), 2);
  }
}

}  // namespace
