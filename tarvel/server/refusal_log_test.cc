#include "tarvel/server/refusal_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tarvel/server/test_refusal_lines.h"
#include "tarvel/test_log_capture.h"

namespace tarvel {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;

// The captured lines without their time stamps ("YYYY/MM/DD HH:MM:SS [ERROR] ").
std::vector<std::string> loggedTexts(const LogCapture& capture) {
  std::vector<std::string> texts;
  const std::string text = capture.Text();
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const size_t tag = line.find("[ERROR] ");
    texts.push_back(tag == std::string::npos ? line : line.substr(tag + 8));
    begin = end + 1;
  }
  return texts;
}

TEST(RefusalLogTest, TheFirstLineThenOnePerIntervalWithTheCountLeftOut) {
  LogCapture capture;
  RefusalLog log("refused", milliseconds(1000));
  const RefusalLog::Clock::time_point t0{};
  log.Flush();  // nothing left out yet: no line
  log.Note(t0 + milliseconds(5));
  log.Note(t0 + milliseconds(100));
  log.Note(t0 + milliseconds(1004));
  log.Note(t0 + milliseconds(1005));  // the interval counts from the last line
  log.Note(t0 + milliseconds(2004));
  log.Note(t0 + milliseconds(9000));
  log.Note(t0 + milliseconds(9001));
  log.Note(t0 + milliseconds(9002));
  log.Flush();
  log.Flush();
  log.Note(t0 + milliseconds(20000));  // the flush reported every one before it
  EXPECT_THAT(loggedTexts(capture),
              ElementsAre("refused", "refused (and 2 more since the last such line)",
                          "refused (and 1 more since the last such line)",
                          "refused (2 more since the last such line)", "refused"));
}

// Threads noting at once: every occurrence is in a line or in a count, whichever thread logs.
TEST(RefusalLogTest, ConcurrentOccurrencesAllAddUp) {
  LogCapture capture;
  RefusalLog log("refused", milliseconds(1));
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log] {
      for (int i = 0; i < kEach; ++i) log.Note(RefusalLog::Clock::now());
    });
  }
  for (std::thread& thread : threads) thread.join();
  log.Flush();
  int lines = 0;
  EXPECT_EQ(OccurrencesLogged(capture.Text(), "refused", lines), kThreads * kEach);
  EXPECT_GE(lines, 1);
}

}  // namespace
}  // namespace tarvel
