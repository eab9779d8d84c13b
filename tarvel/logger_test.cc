/*
 * Checks a StreamLogger's exact output by sending it through a pipe and reading it back, and
 * checks that the default registry accepts calls yet lists no services.
 */
#include "tarvel/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tarvel/registry.h"

namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(StreamLoggerTest, OneLineWithPrefixAndTag) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    tarvel::runtime::LineWriter writer(fds[1]);
    tarvel::StreamLogger logger(writer);
    logger.Errorf("tarvel.server.serve: Accept error: {}; retrying in {}", "boom", "5ms");
    logger.Infof("x");
    logger.Debugf("y");
    // Logging may only queue a line, so all three must reach the pipe before its write end is
    // closed.
    ASSERT_TRUE(writer.Flush(std::chrono::seconds(30)));
  }
  // Without this close the pipe never reports its end, and readAll would block forever once it had
  // drained the lines.
  close(fds[1]);
  std::string out = readAll(fds[0]);
  close(fds[0]);
  EXPECT_THAT(out, testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[ERROR\\] "
                       "tarvel.server.serve: Accept error: boom; retrying in 5ms\n"
                       "[^\n]* \\[INFO\\] x\n[^\n]* \\[DEBUG\\] y\n"));
}

TEST(RegistryTest, DefaultDoesNothing) {
  auto registry = tarvel::GetRegistry();
  ASSERT_NE(registry, nullptr);
  tarvel::ServiceInfo info{"", "svc", "10.0.0.5:9000", {}};
  EXPECT_TRUE(registry->Register(info).ok());
  // Empty although svc was registered just above: success here does not mean the service can be
  // found.
  EXPECT_TRUE(registry->GetServices("svc").empty());
  EXPECT_TRUE(registry->Deregister(info).ok());
  registry->Stop();
}

}  // namespace
