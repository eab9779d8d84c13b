#include "merchant/pkg/log/sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "base/gate.h"

namespace merchant::log {
namespace {

using namespace std::chrono_literals;

// Standard output is often a pipe: writes go through, flushing fails and says so.
TEST(FdSinkTest, PipeTakesWritesButCannotBeFlushed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  tarvel::runtime::LineWriter writer(fds[1]);
  FdSink sink(writer, "/dev/stdout");
  ASSERT_TRUE(sink.Write("{\"msg\":\"a\"}\n").ok());
  char buffer[64];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "{\"msg\":\"a\"}\n");
  EXPECT_EQ(sink.Sync().text(), "sync /dev/stdout: Invalid argument");
  ::close(fds[0]);
  ::close(fds[1]);
}

// The writer fails in the background: the next Write reports it, naming the destination, once.
TEST(FdSinkTest, WriteErrorNamesTheDestination) {
  tarvel::runtime::LineWriter writer(-1);
  FdSink sink(writer, "/dev/stdout");
  EXPECT_TRUE(sink.Write("x").ok());
  ASSERT_TRUE(writer.Flush(30s));
  EXPECT_EQ(sink.Write("y").text(), "write /dev/stdout: Bad file descriptor");
  ASSERT_TRUE(writer.Flush(30s));
  EXPECT_EQ(sink.Write("z").text(), "write /dev/stdout: Bad file descriptor");
  EXPECT_EQ(writer.Failed(), 2u);
}

// A descriptor nobody drains: Sync gives up after its wait and says so.
TEST(FdSinkTest, SyncOfAStuckPipeEndsAndSaysSo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    tarvel::runtime::LineWriter writer(fds[1], {.finish_wait = 0ms});
    FdSink sink(writer, "/dev/stdout");
    const std::string line(1000, 'x');
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(sink.Write(line + "\n").ok());
    EXPECT_EQ(sink.Sync().text(), "sync /dev/stdout: entries still queued after 1000 ms");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A disk that holds every write until the test opens it, and refuses entries that say so.
class StalledDisk : public Sink {
 public:
  base::Error Write(std::string_view data) override {
    open.Wait();
    std::lock_guard lock(mutex);
    if (data.find("refuse") != std::string_view::npos) return base::Error::New("disk full");
    written.emplace_back(data);
    return {};
  }
  base::Error Sync() override {
    std::lock_guard lock(mutex);
    ++syncs;
    return {};
  }

  base::Gate open;
  std::mutex mutex;
  std::vector<std::string> written;  // Guarded by mutex.
  int syncs = 0;                     // Guarded by mutex.
};

// A writer stuck on the disk holds no caller: writes past the queue's bound are dropped and
// counted, and the rest reach the disk in order once it moves again, before Sync syncs it.
TEST(QueuedSinkTest, AStalledDiskHoldsOnlyTheWritersThread) {
  auto disk = std::make_shared<StalledDisk>();
  QueuedSink sink(disk, nullptr, {.max_queued_bytes = 10 * 100});
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(sink.Write(fmt::format("{:099}\n", i)).ok());
  }
  EXPECT_EQ(sink.Lost(), 20u);
  disk->open.Open();
  ASSERT_TRUE(sink.Sync().ok());
  std::lock_guard lock(disk->mutex);
  ASSERT_EQ(disk->written.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(disk->written[i], fmt::format("{:099}\n", i));
  EXPECT_EQ(disk->syncs, 1);
}

// A write the disk refuses is reported when it fails, before any further Write, and counted as
// lost; the entries after it go on.
TEST(QueuedSinkTest, ARefusedWriteIsReportedAsItFails) {
  auto disk = std::make_shared<StalledDisk>();
  disk->open.Open();
  std::mutex mutex;
  std::vector<std::string> reported;
  QueuedSink sink(disk, [&](const base::Error& err) {
    std::lock_guard lock(mutex);
    reported.push_back(err.text());
  });
  EXPECT_TRUE(sink.Write("refuse me\n").ok());
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mutex);
    return !reported.empty();
  }));
  EXPECT_TRUE(sink.Write("a\n").ok());
  ASSERT_TRUE(sink.Sync().ok());
  EXPECT_EQ(sink.Lost(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(reported, std::vector<std::string>{"disk full"});
  std::lock_guard written(disk->mutex);
  EXPECT_EQ(disk->written, std::vector<std::string>{"a\n"});
}

}  // namespace
}  // namespace merchant::log
