#include "merchant/pkg/log/sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace merchant::log {
namespace {

// Standard output is often a pipe: writes go through, flushing fails and says so.
TEST(FdSinkTest, PipeTakesWritesButCannotBeFlushed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdSink sink(fds[1], "/dev/stdout");
  ASSERT_FALSE(sink.Write("{\"msg\":\"a\"}\n"));
  char buffer[64];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "{\"msg\":\"a\"}\n");
  EXPECT_EQ(sink.Sync().text(), "sync /dev/stdout: Invalid argument");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FdSinkTest, WriteErrorNamesTheDestination) {
  FdSink sink(-1, "/dev/stdout");
  EXPECT_EQ(sink.Write("x").text(), "write /dev/stdout: Bad file descriptor");
}

}  // namespace
}  // namespace merchant::log
