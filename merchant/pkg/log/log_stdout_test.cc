#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/gate.h"
#include "base/watchdog.h"
#include "merchant/pkg/log/log.h"
#include "merchant/pkg/log/test_util.h"
#include "tarvel/logger.h"
#include "tarvel/metrics/parse.h"

namespace merchant::log {
namespace {

using namespace std::chrono_literals;

// Points standard output at a file, or at a descriptor such as a pipe's write end, for the
// test's lifetime.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::filesystem::path& path) : saved_(::dup(STDOUT_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  explicit CapturedStdout(int fd) : saved_(::dup(STDOUT_FILENO)) { ::dup2(fd, STDOUT_FILENO); }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  const int saved_;
};

// The standard-output mode, with its caller member and thinning, in a process of its own.
TEST(LogStdoutTest, CallerAndThinning) {
  testing::TempDir dir;
  const std::filesystem::path out = dir.path() / "stdout";
  {
    CapturedStdout capture(out);
    ASSERT_TRUE(Init("", "error").ok());
    Info("dropped at error level");
    ASSERT_TRUE(Init("", "info").ok());
    const int hello_line = __LINE__ + 1;
    Info("hello");
    const int format_line = __LINE__ + 1;
    Infof("port:{}", 9000);
    for (int i = 0; i < 250; ++i) Error("same failure");
    Error("another failure", {{"error", "x"}});
    EXPECT_TRUE(Close().ok());  // A regular file can be flushed.

    std::vector<nlohmann::ordered_json> entries;
    for (const std::string& line : testing::Lines(testing::ReadFile(out))) {
      entries.push_back(nlohmann::ordered_json::parse(line));
    }
    ASSERT_EQ(entries.size(), 2u + 101u + 1u);
    EXPECT_EQ(entries[0].dump().find(R"({"lv":"info","ts":)"), 0u);
    EXPECT_EQ(entries[0]["caller"], "log/log_stdout_test.cc:" + std::to_string(hello_line));
    EXPECT_EQ(entries[1]["msg"], "port:9000");
    EXPECT_EQ(entries[1]["caller"], "log/log_stdout_test.cc:" + std::to_string(format_line));
    int same = 0;
    for (const auto& entry : entries) {
      ASSERT_TRUE(entry.contains("caller")) << entry.dump();
      if (entry["msg"] == "same failure") ++same;
    }
    EXPECT_EQ(same, 101);
    EXPECT_EQ(entries.back()["msg"], "another failure");
  }
}

// Service log entries and framework lines, 12 KB each, from 16 threads at once to a pipe whose
// reader is slow: every line read back is whole.
TEST(LogStdoutTest, ServiceAndFrameworkLinesStayWholeOnASlowPipe) {
  ASSERT_TRUE(Init("", "info").ok());
  const double dropped = tarvel::metrics::DefaultRegistryValue("merchant_log_dropped_total");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] { received = testing::ReadSlowly(fds[0]); });
  constexpr int kThreads = 16;
  constexpr int kEntries = 12;
  const auto userName = [](int t) { return std::string(12 * 1024, static_cast<char>('a' + t)); };
  {
    CapturedStdout capture(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string user_name = userName(t);
        for (int i = 0; i < kEntries; ++i) {
          // Odd threads write through the framework logger; distinct messages escape thinning.
          if (t % 2 == 0) {
            Error("Login failed " + std::to_string(i), {{"thread", t}, {"param", user_name}});
          } else {
            tarvel::GetLogger().Errorf("Login failed {} thread {} param {}", i, t, user_name);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    (void)Close();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  const auto whole = [&](const std::string& line) {
    int date[6];
    int seq = 0;
    int thread = 0;
    int head = 0;
    if (std::sscanf(line.c_str(),
                    "%4d/%2d/%2d %2d:%2d:%2d [ERROR] Login failed %d thread %d param %n", &date[0],
                    &date[1], &date[2], &date[3], &date[4], &date[5], &seq, &thread, &head) == 8 &&
        head > 0) {
      return thread >= 0 && thread < kThreads &&
             line.substr(static_cast<size_t>(head)) == userName(thread);
    }
    if (!nlohmann::json::accept(line)) return false;
    const nlohmann::json entry = nlohmann::json::parse(line);
    return entry.value("param", "") == userName(entry.value("thread", 0));
  };
  const std::vector<std::string> lines = testing::Lines(received);
  EXPECT_EQ(lines.size(), size_t{kThreads * kEntries});
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), std::not_fn(whole)), 0)
      << "broken lines of " << lines.size();
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("merchant_log_dropped_total"), dropped);
}

// A burst of 7.5 MB of 12 KB entries while nobody reads standard output is kept whole in the
// queue, and Close writes it out to a reader that takes 3 MB a second, however long that takes
// (here over two seconds).
TEST(LogStdoutTest, ABurstIsKeptAndCloseWritesItOutWhileTheReaderTakesIt) {
  ASSERT_TRUE(Init("", "info").ok());
  const double dropped = tarvel::metrics::DefaultRegistryValue("merchant_log_dropped_total");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr int kThreads = 16;
  constexpr int kEntries = 40;
  base::Gate start_reading;
  size_t lines = 0;
  std::thread reader([&] {
    start_reading.Wait();
    char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      lines += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
      std::this_thread::sleep_for(20ms);
    }
  });
  {
    CapturedStdout capture(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string field(12 * 1024, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) Error("burst " + std::to_string(i), {{"param", field}});
      });
    }
    for (std::thread& thread : threads) thread.join();
    start_reading.Open();
    (void)Close();
    EXPECT_TRUE(tarvel::runtime::DescriptorWriter(STDOUT_FILENO).Flush(0ms))
        << "Close returned with entries still queued";
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, size_t{kThreads * kEntries});
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("merchant_log_dropped_total"), dropped);
}

// Standard output a pipe nobody reads: thousands of entries and framework lines never block the
// caller, and what did not fit is counted.
TEST(LogStdoutTest, UndrainedStdoutNeverBlocksAndCountsDrops) {
  // Unblocking a stuck writer below closes the pipe: its writes then fail rather than end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(Init("", "info").ok());
  // A queue smaller than the entries below, which a full pipe holds back.
  tarvel::runtime::DescriptorWriter(STDOUT_FILENO).SetMaxQueuedBytes(size_t{4} << 20);
  const double dropped = tarvel::metrics::DefaultRegistryValue("merchant_log_dropped_total");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    CapturedStdout capture(fds[1]);
    const std::string param(1024, 'p');
    const bool in_time = base::EndsWithin(
        60s,
        [&] {
          for (int i = 0; i < 3000; ++i) {
            Error("call failed " + std::to_string(i), {{"param", param}});
            tarvel::GetLogger().Errorf("call failed {}: {}", i, param);
          }
        },
        [&] { ::close(std::exchange(fds[0], -1)); });
    EXPECT_TRUE(in_time) << "logging blocked on the full pipe";
    EXPECT_GT(tarvel::metrics::DefaultRegistryValue("merchant_log_dropped_total"), dropped);
    // What is still queued fails once the reader has gone, before standard output comes back.
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
    EXPECT_TRUE(tarvel::runtime::FlushDescriptorWriters(30s));
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace merchant::log
