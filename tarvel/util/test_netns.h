#pragma once

// Test support: running a test inside a network namespace of its own, so that tests of
// interface addresses never see or reach this machine's real interfaces, and with files of its
// own (a resolver's configuration) in a mount namespace. Header-only; for tests only (needs
// root, `unshare`, `mount` and `ip`).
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

// True inside the rerun made by RerunInPrivateNamespaces.
inline bool InPrivateNamespaces() { return std::getenv(kNetnsEnv) != nullptr; }

// True inside the namespace made by RerunInPrivateNetns.
inline bool InPrivateNetns() { return InPrivateNamespaces(); }

// A file the rerun sees with other contents, such as the resolver's /etc/resolv.conf.
struct FileOverride {
  std::string path;  // an existing file
  std::string content;
};

// What RerunInPrivateNamespaces gives the rerun of its own.
struct PrivateNamespaces {
  // A network namespace with the loopback interface up and, when `address` is not empty, a
  // veth pair whose first end carries `address` (CIDR form). Without it the rerun shares this
  // machine's network (its loopback interface, for a server the test started).
  bool network = true;
  std::string address;
  // Files overridden in a mount namespace of its own (bind mounts no other process sees).
  std::vector<FileOverride> files;
};

// Runs the current test again in a child process inside the namespaces `spaces` describes.
// Returns the child's exit status, or -1 when it could not be run.
inline int RerunInPrivateNamespaces(const PrivateNamespaces& spaces) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // Positional parameters: $0 the program, $1 the filter, $2 the address, then a path and
  // its contents for each overridden file. Each file's contents go to a file of their own,
  // bound over the path and unlinked at once (the bind mount keeps them).
  std::string script = "set -e; ";
  if (spaces.network) script += "ip link set lo up; ";
  if (spaces.network && !spaces.address.empty()) {
    script +=
        "ip link add veth0 type veth peer name veth1; ip addr add \"$2\" dev veth0; "
        "ip link set veth1 up; ip link set veth0 up; ";
  }
  script +=
      "program=$0 filter=$1; shift 2; while [ $# -gt 0 ]; do f=$(mktemp); "
      "printf '%s' \"$2\" >\"$f\"; mount --bind \"$f\" \"$1\"; rm \"$f\"; shift 2; done; "
      "exec \"$program\" \"$filter\"";

  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return -1;
  exe[len] = '\0';

  std::vector<std::string> args = {"unshare"};
  if (spaces.network) args.push_back("-n");
  if (!spaces.files.empty()) args.push_back("-m");
  args.insert(args.end(), {"--", "sh", "-c", script, exe, filter, spaces.address});
  for (const FileOverride& file : spaces.files) {
    args.push_back(file.path);
    args.push_back(file.content);
  }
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

// Runs the current test again in a child process inside a new network namespace with the
// loopback interface up and, when `address` is not empty, a veth pair whose first end carries
// `address` (CIDR form). Returns the child's exit status, or -1 when it could not be run.
inline int RerunInPrivateNetns(const std::string& address = "") {
  PrivateNamespaces spaces;
  spaces.address = address;
  return RerunInPrivateNamespaces(spaces);
}

}  // namespace tarvel::util
