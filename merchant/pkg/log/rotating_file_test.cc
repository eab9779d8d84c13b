#include "merchant/pkg/log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "merchant/pkg/log/test_util.h"

namespace merchant::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// 2020-11-14T10:38:12.000Z
const Clock::time_point kStart = Clock::time_point(1605350292s);

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the mode is set. Setting the mode explicitly makes it independent of the
// umask.
void WriteFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string Gunzip(const fs::path& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  if (gz == nullptr) return "";
  std::string text;
  char buffer[4096];
  int n;
  while ((n = ::gzread(gz, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  // gzread returns 0 at the end of the data and a negative number on an error, so the value that
  // ended the loop tells the two apart.
  EXPECT_EQ(n, 0) << "corrupt gzip " << path;
  // gzclose also reports a stream that stops in the middle, which catches a truncated copy.
  EXPECT_EQ(::gzclose(gz), Z_OK);
  return text;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // The modes the tests expect for new files and directories depend on the umask: 022 leaves both
  // 0644 and 0744 unchanged, while a stricter one would clear bits from them.
  void SetUp() override { ::umask(022); }

  RotatingFile::Options Options(int64_t max_size = 100) {
    RotatingFile::Options options;
    options.filename = dir_.path() / "app.log";
    options.max_size = max_size;
    // The clock is read at each call, so SetNow also affects a file that is already open. The
    // lambda holds `this`, so a file made from these options must not outlive the fixture.
    options.now = [this] { return Clock::time_point(Clock::duration(now_.load())); };
    // Sync waits for the compressions however slow the machine is.
    options.finish_wait = std::chrono::minutes(10);
    return options;
  }
  void SetNow(Clock::time_point time) { now_ = time.time_since_epoch().count(); }

  // Names in the directory, sorted.
  std::vector<std::string> Names() {
    // Directory iteration has no defined order; the set supplies the sorting that ElementsAre
    // relies on.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return {names.begin(), names.end()};
  }

  testing::TempDir dir_;
  // Atomic because the background thread reads the time for its age check, and several writers may
  // set it, while a test runs.
  std::atomic<Clock::rep> now_{kStart.time_since_epoch().count()};
};

TEST_F(RotatingFileTest, BackupNames) {
  RotatingFile::Options options = Options();
  // Nothing is created at this path, since the file is opened only by the first write.
  options.filename = "/var/log/mch/app.log";
  RotatingFile file(options);
  EXPECT_EQ(file.BackupName(kStart), "/var/log/mch/app-2020-11-14T10-38-12.000.log");
  // The time is rounded down to whole milliseconds: 345 ms and 999 us give .345, not .346.
  EXPECT_EQ(file.BackupName(kStart + 345ms + 999us),
            "/var/log/mch/app-2020-11-14T10-38-12.345.log");
  options.filename = "plain";
  RotatingFile no_extension(options);
  // 10:38:12 plus 14 hours passes midnight, so the date moves on to the 15th.
  EXPECT_EQ(no_extension.BackupName(kStart + 14h), "plain-2020-11-15T00-38-12.000");
}

TEST_F(RotatingFileTest, CreatesDirectoriesAndFileWithTheirModes) {
  RotatingFile::Options options = Options();
  options.filename = dir_.path() / "a" / "b" / "app.log";
  RotatingFile file(options);
  ASSERT_TRUE(file.Write("one\n").ok());
  ASSERT_TRUE(file.Write("two\n").ok());
  EXPECT_EQ(ModeOf(dir_.path() / "a"), 0750u);
  EXPECT_EQ(ModeOf(dir_.path() / "a" / "b"), 0750u);
  EXPECT_EQ(ModeOf(options.filename), 0644u);
  EXPECT_EQ(testing::ReadFile(options.filename), "one\ntwo\n");
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileWithRoom) {
  WriteFile(dir_.path() / "app.log", std::string(80, 'o') + "\n", 0600);
  {
    RotatingFile file(Options(100));
    ASSERT_TRUE(file.Write(std::string(18, 'n') + "\n").ok());  // 81 + 19 = 100: fits exactly.
  }
  EXPECT_THAT(Names(), ElementsAre("app.log"));
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app.log"),
            std::string(80, 'o') + "\n" + std::string(18, 'n') + "\n");
  EXPECT_EQ(ModeOf(dir_.path() / "app.log"), 0600u);
}

TEST_F(RotatingFileTest, ExistingFileWithoutRoomIsRotatedKeepingItsMode) {
  WriteFile(dir_.path() / "app.log", std::string(90, 'o'), 0600);
  RotatingFile::Options options = Options(100);
  options.compress = false;
  {
    RotatingFile file(options);
    ASSERT_TRUE(file.Write(std::string(11, 'n')).ok());
  }
  EXPECT_THAT(Names(), ElementsAre("app-2020-11-14T10-38-12.000.log", "app.log"));
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app-2020-11-14T10-38-12.000.log"),
            std::string(90, 'o'));
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app.log"), std::string(11, 'n'));
  EXPECT_EQ(ModeOf(dir_.path() / "app.log"), 0600u);
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldNotFit) {
  RotatingFile::Options options = Options(25);
  options.compress = false;
  RotatingFile file(options);
  ASSERT_TRUE(file.Write("aaaaaaaaa\n").ok());
  ASSERT_TRUE(file.Write("bbbbbbbbb\n").ok());
  SetNow(kStart + 1500ms);
  ASSERT_TRUE(file.Write("ccccccccc\n").ok());
  ASSERT_TRUE(file.Sync().ok());
  EXPECT_THAT(Names(), ElementsAre("app-2020-11-14T10-38-13.500.log", "app.log"));
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app-2020-11-14T10-38-13.500.log"),
            "aaaaaaaaa\nbbbbbbbbb\n");
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app.log"), "ccccccccc\n");
}

TEST_F(RotatingFileTest, CompressesRotatedFilesToValidGzipWithTheirMode) {
  RotatingFile file(Options(20));
  ASSERT_TRUE(file.Write("first entry\n").ok());
  fs::permissions(dir_.path() / "app.log", static_cast<fs::perms>(0640));
  ASSERT_TRUE(file.Write("second entry\n").ok());
  ASSERT_TRUE(file.Sync().ok());
  const fs::path gz = dir_.path() / "app-2020-11-14T10-38-12.000.log.gz";
  EXPECT_THAT(Names(), ElementsAre(gz.filename(), "app.log"));
  EXPECT_EQ(Gunzip(gz), "first entry\n");
  EXPECT_EQ(ModeOf(gz), 0640u);
}

TEST_F(RotatingFileTest, KeepsTheThreeNewestBackups) {
  RotatingFile file(Options(10));
  for (int i = 0; i < 6; ++i) {
    SetNow(kStart + std::chrono::seconds(i));
    ASSERT_TRUE(file.Write("entry " + std::to_string(i) + "\n").ok());
  }
  ASSERT_TRUE(file.Sync().ok());
  EXPECT_THAT(Names(), ElementsAre("app-2020-11-14T10-38-15.000.log.gz",
                                   "app-2020-11-14T10-38-16.000.log.gz",
                                   "app-2020-11-14T10-38-17.000.log.gz", "app.log"));
  // A backup is named by the time it was rotated away: entry 4 left at second 5.
  EXPECT_EQ(Gunzip(dir_.path() / "app-2020-11-14T10-38-17.000.log.gz"), "entry 4\n");
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app.log"), "entry 5\n");
}

TEST_F(RotatingFileTest, DeletesBackupsOlderThanThirtyDaysWhenFirstOpened) {
  RotatingFile::Options options = Options();
  const auto backup = [&](Clock::time_point time) {
    return RotatingFile(options).BackupName(time).filename().string();
  };
  const std::string forty_days = backup(kStart - 24h * 40);
  const std::string thirty_one_days = backup(kStart - 24h * 31) + ".gz";
  const std::string ten_days = backup(kStart - 24h * 10);
  for (const std::string& name :
       {forty_days, thirty_one_days, ten_days, std::string("app-not-a-time.log"),
        std::string("other-2020-11-14T10-38-12.000.log")}) {
    WriteFile(dir_.path() / name, "old\n");
  }
  RotatingFile file(options);
  ASSERT_TRUE(file.Write("new\n").ok());
  ASSERT_TRUE(file.Sync().ok());
  EXPECT_THAT(Names(), UnorderedElementsAre(ten_days + ".gz", "app-not-a-time.log",
                                            "other-2020-11-14T10-38-12.000.log", "app.log"));
  EXPECT_EQ(Gunzip(dir_.path() / (ten_days + ".gz")), "old\n");
}

// A stop does not wait for a long compression: the backup stays whole and uncompressed, no
// partial copy is left under the ".gz" name, and the next open compresses it and removes a
// partial copy that an ended process left behind.
TEST_F(RotatingFileTest, CloseAbandonsALongCompressionAndTheNextOpenRedoesIt) {
  // 32 MB of pseudo-random bytes take about a second to compress.
  std::string data(32 << 20, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t value = random();
    std::memcpy(&data[i], &value, 8);
  }
  WriteFile(dir_.path() / "app.log", data);
  const fs::path backup = dir_.path() / "app-2020-11-14T10-38-12.000.log";
  const fs::path gz = dir_.path() / "app-2020-11-14T10-38-12.000.log.gz";
  const fs::path partial = dir_.path() / "app-2020-11-14T10-38-12.000.log.gz.part";

  RotatingFile::Options options = Options(int64_t{32} << 20);
  options.finish_wait = 0ms;
  {
    RotatingFile file(options);
    ASSERT_TRUE(file.Write("next\n").ok());  // No room: the file is rotated first.
    ASSERT_TRUE(base::Eventually([&] { return fs::exists(partial); }));
    file.Close();
  }
  EXPECT_THAT(Names(), ElementsAre(backup.filename(), "app.log"));
  EXPECT_TRUE(testing::ReadFile(backup) == data);

  const std::string stale = "app-2020-11-13T00-00-00.000.log.gz.part";
  WriteFile(dir_.path() / stale, "cut short");
  {
    RotatingFile file(Options(int64_t{32} << 20));
    ASSERT_TRUE(file.Write("after\n").ok());
    ASSERT_TRUE(file.Sync().ok());
  }
  EXPECT_THAT(Names(), ElementsAre(gz.filename(), "app.log"));
  EXPECT_TRUE(Gunzip(gz) == data);
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app.log"), "next\nafter\n");
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingFile::Options options = Options(4);
  options.compress = false;
  options.max_backups = 0;
  RotatingFile file(options);
  for (const char* entry : {"aaa\n", "bbb\n", "ccc\n", "ddd\n"}) {
    ASSERT_TRUE(file.Write(entry).ok());
  }
  ASSERT_TRUE(file.Sync().ok());
  EXPECT_THAT(Names(),
              ElementsAre("app-2020-11-14T10-38-12.000.log", "app-2020-11-14T10-38-12.001.log",
                          "app-2020-11-14T10-38-12.002.log", "app.log"));
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app-2020-11-14T10-38-12.002.log"), "ccc\n");
}

TEST_F(RotatingFileTest, Failures) {
  RotatingFile file(Options(10));
  EXPECT_EQ(file.Write("0123456789a").text(), "write length 11 exceeds maximum file size 10");

  WriteFile(dir_.path() / "plainfile", "");
  RotatingFile::Options options = Options();
  options.filename = dir_.path() / "plainfile" / "app.log";
  RotatingFile under_a_file(options);
  // The stat fails with ENOTDIR rather than ENOENT, so the write returns the error without trying
  // to create directories.
  EXPECT_THAT(under_a_file.Write("x\n").text(), HasSubstr("plainfile/app.log: Not a directory"));

  file.Close();
  EXPECT_TRUE(file.Write("late\n"));
  // The second call must return early, because the background thread has already been joined.
  file.Close();
}

// A write the file takes only in part (here: beyond the process's file size limit, as when the
// disk fills up) fails and leaves no fragment for the next entry to run into.
TEST_F(RotatingFileTest, APartlyWrittenEntryIsCutOff) {
  RotatingFile file(Options());
  ASSERT_TRUE(file.Write("first\n").ok());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*saved_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const base::Error err = file.Write("second entry\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_THAT(err.text(), HasSubstr("app.log: File too large"));
  ASSERT_TRUE(file.Write("third\n").ok());
  EXPECT_EQ(testing::ReadFile(dir_.path() / "app.log"), "first\nthird\n");
}

// Writers on many threads while files rotate and compress: every entry survives whole.
TEST_F(RotatingFileTest, ConcurrentWritersLoseNothing) {
  RotatingFile::Options options = Options(2000);
  options.max_backups = 0;
  options.max_age = 0h;
  constexpr int kThreads = 4;
  constexpr int kEntries = 500;
  {
    RotatingFile file(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i) {
          SetNow(kStart + std::chrono::milliseconds(t * kEntries + i));
          ASSERT_TRUE(file.Write(fmt::format("thread {} entry {:04} ........\n", t, i)).ok());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::multiset<std::string> lines;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const bool gz = entry.path().extension() == ".gz";
    for (const std::string& line :
         testing::Lines(gz ? Gunzip(entry.path()) : testing::ReadFile(entry.path()))) {
      lines.insert(line);
    }
  }
  ASSERT_EQ(lines.size(), size_t{kThreads * kEntries});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_EQ(lines.count(fmt::format("thread {} entry {:04} ........", t, i)), 1u);
    }
  }
}

}  // namespace
}  // namespace merchant::log
