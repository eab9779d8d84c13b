#include "merchant/pkg/log/sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace merchant::log {
namespace {

using namespace std::chrono_literals;

// Standard output is often a pipe: writes go through, flushing fails and says so.
TEST(FdSinkTest, PipeTakesWritesButCannotBeFlushed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  tarvel::runtime::LineWriter writer(fds[1]);
  FdSink sink(writer, "/dev/stdout");
  ASSERT_FALSE(sink.Write("{\"msg\":\"a\"}\n"));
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
  EXPECT_FALSE(sink.Write("x"));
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
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(sink.Write(line + "\n"));
    EXPECT_EQ(sink.Sync().text(), "sync /dev/stdout: entries still queued after 1000 ms");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace merchant::log
