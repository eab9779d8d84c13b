#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "merchant/pkg/log/log.h"
#include "merchant/pkg/log/test_util.h"

namespace merchant::log {
namespace {

// Points standard output at a file for the test's lifetime.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::filesystem::path& path) : saved_(::dup(STDOUT_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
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
    ASSERT_FALSE(Init("", "error"));
    Info("dropped at error level");
    ASSERT_FALSE(Init("", "info"));
    const int hello_line = __LINE__ + 1;
    Info("hello");
    const int format_line = __LINE__ + 1;
    Infof("port:{}", 9000);
    for (int i = 0; i < 250; ++i) Error("same failure");
    Error("another failure", {{"error", "x"}});
    EXPECT_FALSE(Close());  // A regular file can be flushed.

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

}  // namespace
}  // namespace merchant::log
