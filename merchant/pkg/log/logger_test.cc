/*
 * Tests Logger on two kinds of sink. The LoggerTest cases write to in-memory sinks under a fixed
 * time and check exact output, failure reports and metric counts. The concurrency cases run many
 * threads through a LineWriter onto a real file and a real pipe, then parse what arrived to show
 * that each line is one whole entry. There the order is join the threads, flush the writer, then
 * read or close, because entries may still be queued when Write returns.
 */
#include "merchant/pkg/log/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "merchant/pkg/log/log.h"
#include "merchant/pkg/log/test_util.h"
#include "tarvel/metrics/parse.h"

namespace merchant::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps every write apart, so a test sees what one Write call carried.
class CaptureSink : public Sink {
 public:
  // The data is stored before the error is returned, so a write that fails still shows up in
  // writes().
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(data);
    return error_;
  }
  base::Error Sync() override { return {}; }

  // The error stays in force for every later Write until another call replaces it; an empty error
  // makes writes succeed again.
  void FailWith(base::Error err) {
    std::lock_guard lock(mutex_);
    error_ = std::move(err);
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // write.
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> writes_;
  base::Error error_;
};

// 2020-11-14 02:38:12.0345 UTC. The fraction is 34500 microseconds, so its first digit is a zero
// that an encoder without padding would lose.
const Clock::time_point kNow = Clock::time_point(1605321492s) + 34500us;

// Holds the sinks and the level apart from any logger, so a test can change them or look into them
// after the logger has been built.
class LoggerTest : public ::testing::Test {
 protected:
  // Each call hands out the same shared sinks and level, so two loggers made from it in one test
  // write into one list. Callers add thinning or the caller member to the returned copy.
  Logger::Options Options() {
    Logger::Options options;
    options.encoder = initEncoderConfig();
    options.out = out_;
    options.error_output = errors_;
    options.level = level_;
    options.now = [] { return kNow; };
    return options;
  }

  std::shared_ptr<CaptureSink> out_ = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> errors_ = std::make_shared<CaptureSink>();
  std::shared_ptr<AtomicLevel> level_ = std::make_shared<AtomicLevel>();
  const Caller here_ = Caller::Here();
};

// The level is raised after the logger was built, and the next Write already follows it: the
// logger asks the shared holder on each call and keeps no level of its own.
TEST_F(LoggerTest, OneWritePerEntryAndLevelFromTheSharedHolder) {
  Logger logger(Options());
  const Field fields[] = {{"error", "x"}};
  logger.Write(Level::kDebug, "dropped", here_, {});
  logger.Write(Level::kInfo, "kept", here_, {});
  level_->Set(Level::kError);
  logger.Write(Level::kWarn, "dropped too", here_, {});
  logger.Write(Level::kError, "failed", here_, fields);

  const std::vector<std::string> writes = out_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(writes[0])["msg"], "kept");
  std::string ts;
  TimeEncoder(kNow, ts);
  // Compares the whole line, so member order, the absence of a caller and the closing newline are
  // all checked. TimeEncoder puts the JSON quotes around the time itself, which is why none are
  // added here.
  EXPECT_EQ(writes[1], R"({"lv":"error","ts":)" + ts + R"(,"msg":"failed","error":"x"})" + "\n");
}

// Both loggers are given a caller; only the add_caller option decides whether it reaches the line.
TEST_F(LoggerTest, CallerOnlyWhenAsked) {
  Logger without(Options());
  without.Write(Level::kInfo, "a", here_, {});
  Logger::Options options = Options();
  options.add_caller = true;
  Logger with(options);
  with.Write(Level::kInfo, "b", here_, {});

  const std::vector<std::string> writes = out_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], Not(HasSubstr("caller")));
  // The path is cut to its last directory and file name, and the line is the one recorded when
  // here_ was made, not that of the Write call.
  EXPECT_EQ(nlohmann::json::parse(writes[1])["caller"],
            "log/logger_test.cc:" + std::to_string(here_.line));
}

// A failed entry is reported once and not tried again, and the failure leaves no state behind that
// would stop the next entry.
TEST_F(LoggerTest, WriteFailureGoesToErrorOutputAndLoggingGoesOn) {
  Logger logger(Options());
  out_->FailWith(base::Error::New("write /x/app.log: No space left on device"));
  logger.Write(Level::kError, "lost", here_, {});
  out_->FailWith({});
  logger.Write(Level::kError, "written", here_, {});

  // Two, because the sink also records the write it refuses.
  EXPECT_EQ(out_->writes().size(), 2u);
  std::string ts;
  TimeEncoder(kNow, ts);
  // The report is a plain line, so the quotes at both ends of the encoded time are cut off: start
  // at 1 and take two characters fewer.
  EXPECT_THAT(errors_->writes(),
              ElementsAre(ts.substr(1, ts.size() - 2) +
                          " log write error: write /x/app.log: No space left on device\n"));
}

// All writes carry the same fixed time, so the result does not depend on how fast the loop runs.
TEST_F(LoggerTest, ThinningCountsPerLevelAndMessage) {
  using tarvel::metrics::DefaultRegistryValue;
  // The registry belongs to the whole process and other tests add to it, so the counters are read
  // first and only the differences are checked.
  const double errors = DefaultRegistryValue("merchant_log_entries_total", {{"level", "error"}});
  const double infos = DefaultRegistryValue("merchant_log_entries_total", {{"level", "info"}});
  const double thinned = DefaultRegistryValue("merchant_log_thinned_total");
  Logger::Options options = Options();
  options.sampling = Sampler::Options{};
  Logger logger(options);
  for (int i = 0; i < 250; ++i) logger.Write(Level::kError, "same", here_, {});
  logger.Write(Level::kError, "different", here_, {});
  level_->Set(Level::kWarn);
  // Disabled entries are not counted.
  for (int i = 0; i < 300; ++i) logger.Write(Level::kInfo, "same", here_, {});

  std::map<std::string, int> by_message;
  for (const std::string& line : out_->writes()) {
    ++by_message[nlohmann::json::parse(line)["msg"].get<std::string>()];
  }
  // Of the 250 repeats 101 are written and 149 thinned. The different message is admitted
  // separately, which makes 102 error entries in all.
  EXPECT_EQ(by_message["same"], 101);
  EXPECT_EQ(by_message["different"], 1);
  EXPECT_EQ(DefaultRegistryValue("merchant_log_entries_total", {{"level", "error"}}), errors + 102);
  // The disabled Info calls return before the sampler and the counters, so they add neither to the
  // entries nor to the thinned count below.
  EXPECT_EQ(DefaultRegistryValue("merchant_log_entries_total", {{"level", "info"}}), infos);
  EXPECT_EQ(DefaultRegistryValue("merchant_log_thinned_total"), thinned + 149);
}

// Many threads on one file descriptor: every line whole and every thread's entries in order.
TEST(LoggerConcurrencyTest, LinesNeverInterleave) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "out.log").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The queue limit of 64 MiB is far above what this test writes: 16000 entries with at most 350
  // bytes of padding each. A full queue would lose lines and break the counts below.
  tarvel::runtime::LineWriter writer(fd, {.max_queued_bytes = 64 << 20, .finish_wait = 60s});
  Logger::Options options;
  options.encoder = initEncoderConfig();
  options.out = std::make_shared<FdSink>(writer, path);
  options.error_output =
      std::make_shared<FdSink>(tarvel::runtime::DescriptorWriter(STDERR_FILENO), "/dev/stderr");
  options.level = std::make_shared<AtomicLevel>();
  options.add_caller = true;
  options.sampling = Sampler::Options{};
  Logger logger(options);

  constexpr int kThreads = 8;
  constexpr int kEntries = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // From 0 to 350 bytes by thread, so lines of different lengths meet and a splice would not
      // line up by chance.
      const std::string padding(static_cast<size_t>(50 * t), 'p');
      for (int i = 0; i < kEntries; ++i) {
        const Field fields[] = {{"thread", t}, {"seq", i}, {"padding", padding}};
        // Distinct messages, so that thinning keeps them all.
        logger.Write(Level::kInfo, "entry " + std::to_string(i), Caller::Here(), fields);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Joining the threads only means that the entries were handed over; the flush waits until they
  // are in the file that is read next.
  ASSERT_TRUE(writer.Flush(60s));
  EXPECT_EQ(writer.Dropped(), 0u);
  ::close(fd);

  const std::vector<std::string> lines = testing::Lines(testing::ReadFile(path));
  ASSERT_EQ(lines.size(), size_t{kThreads * kEntries});
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    const nlohmann::json entry = nlohmann::json::parse(line);
    const int t = entry["thread"];
    // Each thread's seq has to be exactly the next one expected, so a lost, doubled or reordered
    // entry fails here even when the total is right.
    ASSERT_EQ(entry["seq"].get<int>(), next[t]++);
  }
}

// Standard output is often a pipe (a supervisor, a container, `| tee`), where the kernel keeps
// only writes up to PIPE_BUF (4 KiB) whole. Entries three times that long and short ones from
// many threads, with a slow reader so that the pipe stays full and writes go through in parts:
// every line read back is one whole entry.
TEST(LoggerConcurrencyTest, LongEntriesStayWholeOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The long entries alone come to about 1.9 MiB (4 threads, 40 entries, 12 KiB each), so the slow
  // reader cannot fill the queue and no entry is lost.
  tarvel::runtime::LineWriter writer(fds[1], {.max_queued_bytes = 64 << 20, .finish_wait = 60s});
  Logger::Options options;
  options.encoder = initEncoderConfig();
  options.out = std::make_shared<FdSink>(writer, "/dev/stdout");
  options.error_output =
      std::make_shared<FdSink>(tarvel::runtime::DescriptorWriter(STDERR_FILENO), "/dev/stderr");
  options.level = std::make_shared<AtomicLevel>();
  options.add_caller = true;
  options.sampling = Sampler::Options{};
  Logger logger(options);

  std::string received;
  // Reading starts before any entry is written; without a reader the pipe would fill up and the
  // flush below could not finish.
  std::thread reader([&] { received = testing::ReadSlowly(fds[0]); });
  constexpr int kThreads = 8;
  constexpr int kEntries = 40;
  // Threads of even number write long entries, the others short ones.
  const auto userNameLength = [](int t) -> size_t { return t % 2 == 0 ? 12 * 1024 : 100; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own letter, 'a' to 'h', so a user name that mixes letters shows a
      // splice.
      const std::string user_name(userNameLength(t), static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) {
        const Field fields[] = {{"thread", t}, {"param", user_name}};
        logger.Write(Level::kError, "Login failed " + std::to_string(i), Caller::Here(), fields);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The queue has to be empty before the write end is closed, or the remaining entries would have
  // nowhere to go. Closing it then gives the reader its end of file.
  ASSERT_TRUE(writer.Flush(60s));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // A spliced line may still parse when the pieces meet at the same offset; its user name
  // then mixes two threads' letters.
  const auto whole = [&](const std::string& line) {
    if (!nlohmann::json::accept(line)) return false;
    const nlohmann::json entry = nlohmann::json::parse(line);
    const int t = entry["thread"];
    return entry["param"] == std::string(userNameLength(t), static_cast<char>('a' + t));
  };
  const std::vector<std::string> lines = testing::Lines(received);
  EXPECT_EQ(lines.size(), size_t{kThreads * kEntries});
  const auto broken = std::count_if(lines.begin(), lines.end(), std::not_fn(whole));
  EXPECT_EQ(broken, 0) << "of " << lines.size() << " lines";
}

}  // namespace
}  // namespace merchant::log
