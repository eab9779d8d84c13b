#pragma once

// Test support: running a test inside a network namespace of its own, so that tests of
// interface addresses never see or reach this machine's real interfaces. Header-only; for
// tests only (needs root, `unshare` and `ip`).
//
// Example:
//   TEST(Serve, EmptyHostListensOnInterfaceAddress) {
//     if (!tarvel::util::InPrivateNetns()) {
//       EXPECT_EQ(tarvel::util::RerunInPrivateNetns("10.1.2.3/24"), 0);
//       return;
//     }
//     ... runs inside the namespace: lo up, and veth0 with 10.1.2.3/24 ...
//   }

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarvel::util {

inline constexpr char kNetnsEnv[] = "TARVEL_TEST_IN_NETNS";

// True inside the namespace made by RerunInPrivateNetns.
inline bool InPrivateNetns() { return std::getenv(kNetnsEnv) != nullptr; }

// Runs the current test again in a child process inside a new network namespace with the
// loopback interface up and, when `address` is not empty, a veth pair whose first end carries
// `address` (CIDR form). Returns the child's exit status, or -1 when it could not be run.
inline int RerunInPrivateNetns(const std::string& address = "") {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string script = "set -e; ip link set lo up; ";
  if (!address.empty()) {
    script +=
        "ip link add veth0 type veth peer name veth1; ip addr add \"$2\" dev veth0; "
        "ip link set veth1 up; ip link set veth0 up; ";
  }
  script += "exec \"$0\" \"$1\"";

  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return -1;
  exe[len] = '\0';

  std::vector<std::string> args = {"unshare", "-n", "--", "sh", "-c", script, exe, filter, address};
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    setenv(kNetnsEnv, "1", 1);
    execvp("unshare", argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarvel::util
