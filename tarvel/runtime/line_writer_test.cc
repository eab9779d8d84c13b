#include "tarvel/runtime/line_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/watchdog.h"

namespace tarvel::runtime {
namespace {

using namespace std::chrono_literals;

// Both ends of a pipe, closed at the end of the test unless closed before.
struct TestPipe {
  TestPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~TestPipe() {
    CloseReadEnd();
    CloseWriteEnd();
  }
  void CloseReadEnd() { closeEnd(fds[0]); }
  void CloseWriteEnd() { closeEnd(fds[1]); }
  // Everything until the write end is closed, reading `step` bytes at a time with `pause`
  // after each read.
  std::string ReadAll(size_t step = 64 * 1024, std::chrono::microseconds pause = 0us) const {
    std::string text;
    std::string buffer(step, '\0');
    ssize_t n;
    while ((n = ::read(fds[0], buffer.data(), buffer.size())) > 0) {
      text.append(buffer.data(), static_cast<size_t>(n));
      if (pause > 0us) std::this_thread::sleep_for(pause);
    }
    return text;
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }

  int fds[2] = {-1, -1};

 private:
  static void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Entry `seq` of writer `thread`: its numbers, then `length` letters of the thread.
std::string testEntry(int thread, int seq, size_t length) {
  return "t" + std::to_string(thread) + " s" + std::to_string(seq) + " " +
         std::string(length, static_cast<char>('a' + thread % 26)) + "\n";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// A pipe nobody reads: writes return at once, those past the queue's bound are dropped and
// counted, and the destructor gives up on the rest after its wait. What reached the pipe is
// whole entries, in order.
TEST(LineWriterTest, UndrainedPipeNeverBlocksAndCountsDrops) {
  TestPipe pipe;
  constexpr int kEntries = 5000;
  int refused = 0;
  uint64_t dropped = 0;
  const bool in_time = base::EndsWithin(
      60s,
      [&] {
        LineWriter writer(pipe.write_end(), {.max_queued_bytes = 64 * 1024, .finish_wait = 50ms});
        for (int i = 0; i < kEntries; ++i) {
          if (!writer.Write(testEntry(0, i, 200))) ++refused;
        }
        dropped = writer.Dropped();
        EXPECT_FALSE(writer.Flush(50ms));
      },
      [&] { pipe.CloseReadEnd(); });
  ASSERT_TRUE(in_time) << "a write or the destructor blocked on the full pipe";
  EXPECT_GT(refused, 0);
  EXPECT_EQ(dropped, static_cast<uint64_t>(refused));

  pipe.CloseWriteEnd();
  const std::vector<std::string> lines = splitLines(pipe.ReadAll());
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), static_cast<size_t>(kEntries - refused));
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], testEntry(0, int(i), 200));
}

// Many threads, half of them with entries three times PIPE_BUF, and a slow reader that keeps the
// pipe full: every entry arrives whole, each thread's in the order it wrote them.
TEST(LineWriterTest, ConcurrentLongEntriesStayWholeForASlowReader) {
  TestPipe pipe;
  constexpr int kThreads = 16;
  constexpr int kEntries = 30;
  const auto length = [](int t) -> size_t { return t % 2 == 0 ? 12 * 1024 : 100; };
  std::string received;
  std::thread reader([&] { received = pipe.ReadAll(1024, 20us); });
  {
    LineWriter writer(pipe.write_end(), {.max_queued_bytes = 64 << 20, .finish_wait = 60s});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i) EXPECT_TRUE(writer.Write(testEntry(t, i, length(t))));
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(writer.Flush(60s));
    EXPECT_EQ(writer.Dropped() + writer.Failed(), 0u);
  }
  pipe.CloseWriteEnd();
  reader.join();

  std::vector<int> next(kThreads, 0);
  int broken = 0;
  for (const std::string& line : splitLines(received)) {
    int t = -1;
    int seq = -1;
    if (std::sscanf(line.c_str(), "t%d s%d", &t, &seq) != 2 || t < 0 || t >= kThreads ||
        line != testEntry(t, seq, length(t)) || seq != next[t]++) {
      ++broken;
    }
  }
  EXPECT_EQ(broken, 0);
  EXPECT_THAT(next, testing::Each(kEntries));
}

// A reader that has gone: the entries are lost and counted, the error kept once, and the process
// gets no SIGPIPE (it would end the test).
TEST(LineWriterTest, PipeWithoutReaderFailsWithoutSignal) {
  TestPipe pipe;
  pipe.CloseReadEnd();
  LineWriter writer(pipe.write_end());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(writer.Write(testEntry(0, i, 10)));
  ASSERT_TRUE(writer.Flush(30s));
  EXPECT_EQ(writer.Failed(), 10u);
  EXPECT_EQ(writer.Dropped(), 0u);
  EXPECT_EQ(writer.TakeError(), EPIPE);
  EXPECT_EQ(writer.TakeError(), 0);
}

// A descriptor its owner made non-blocking, and a reader that starts late: the writer waits for
// room and loses nothing.
TEST(LineWriterTest, NonBlockingDescriptorWaitsForRoom) {
  TestPipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end(), F_SETFL, O_NONBLOCK), 0);
  std::string expected;
  std::string received;
  std::thread reader;
  {
    LineWriter writer(pipe.write_end(), {.max_queued_bytes = 16 << 20, .finish_wait = 60s});
    for (int i = 0; i < 2000; ++i) {
      expected += testEntry(1, i, 300);
      ASSERT_TRUE(writer.Write(testEntry(1, i, 300)));
    }
    std::this_thread::sleep_for(50ms);
    reader = std::thread([&] { received = pipe.ReadAll(); });
    EXPECT_TRUE(writer.Flush(60s));
    EXPECT_EQ(writer.Failed(), 0u);
  }
  pipe.CloseWriteEnd();
  reader.join();
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

// At a normal exit, entries still queued on a process-wide writer are written: the child exits
// while most of them wait for the parent, which starts reading a little later.
// Drain waits as long as the reader takes entries, past its idle limit in all, and gives up
// soon once the reader takes nothing.
TEST(LineWriterTest, DrainWaitsWhileTheReaderTakesEntriesOnly) {
  TestPipe pipe;
  LineWriter writer(pipe.write_end(), {.max_queued_bytes = size_t{8} << 20});
  const std::string entry = testEntry(0, 0, 4000);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(writer.Write(entry));  // 1.2 MB
  std::string read;
  std::thread reader([&] {
    char buffer[16 * 1024];
    // About 800 KB a second: 1.5 s for all, each pause far below the idle limit.
    for (size_t total = 0; total < 300 * entry.size();) {
      const ssize_t n = ::read(pipe.read_end(), buffer, sizeof buffer);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(writer.Drain(400ms, 20s));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 800ms);
  reader.join();

  for (int i = 0; i < 300; ++i) ASSERT_TRUE(writer.Write(entry));  // nobody reads now
  const auto stalled = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.Drain(200ms, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 5s);
  pipe.CloseReadEnd();  // the writer's thread ends on the broken pipe
}

TEST(LineWriterTest, NormalExitWritesQueuedEntries) {
  TestPipe pipe;
  constexpr int kEntries = 3000;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pipe.CloseReadEnd();
    LineWriter& writer = DescriptorWriter(pipe.write_end());
    for (int i = 0; i < kEntries; ++i) (void)writer.Write(testEntry(2, i, 100));
    std::exit(writer.Dropped() == 0 ? 0 : 3);
  }
  pipe.CloseWriteEnd();
  std::string expected;
  for (int i = 0; i < kEntries; ++i) expected += testEntry(2, i, 100);
  std::this_thread::sleep_for(200ms);
  const std::string received = pipe.ReadAll();
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarvel::runtime
