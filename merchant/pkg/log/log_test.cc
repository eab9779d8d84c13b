#include "merchant/pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "merchant/pkg/log/test_util.h"

namespace merchant::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Parses each line on its own; a line that is not JSON makes parse throw, which fails the test.
// The ordered type keeps members as they stand in the file, which Keys needs to check their order.
std::vector<nlohmann::ordered_json> Entries(const std::filesystem::path& path) {
  std::vector<nlohmann::ordered_json> entries;
  for (const std::string& line : testing::Lines(testing::ReadFile(path))) {
    entries.push_back(nlohmann::ordered_json::parse(line));
  }
  return entries;
}

// "2020-11-14 10:38:12.0345": digits everywhere but at the separators.
bool IsTs(const std::string& text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.dddd";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' in the shape asks for a digit and any other character must match exactly, so
    // "2020/11/14" fails at index 4.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

std::vector<std::string> Keys(const nlohmann::ordered_json& entry) {
  std::vector<std::string> keys;
  for (const auto& item : entry.items()) keys.push_back(item.key());
  return keys;
}

// The process-wide logger is built once per process, so the file mode is followed through one
// sequence here.
TEST(LogTest, FileModeThenLevelChangesOnly) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "logs" / "mchsrv.log";

  EXPECT_EQ(Default(), nullptr);
  Info("before init is dropped");
  EXPECT_EQ(Init(file.string(), "nope").text(), R"(unrecognized level: "nope")");
  EXPECT_EQ(Default(), nullptr);

  ASSERT_TRUE(Init(file.string(), "").ok());
  ASSERT_NE(Default(), nullptr);
  Debug("debug is below info");
  Info("started");
  Error("GetMchInfo failed", {{"error", base::Error::New("sql: no rows in result set")}});
  Infof("server[name:{} mode:{}] serving on port:{}", "mch", "dev", 9000);
  Error(base::Error::New("init mysql failed: refused"));
  EXPECT_TRUE(Close().ok());

  std::vector<nlohmann::ordered_json> entries = Entries(file);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_THAT(Keys(entries[0]), ElementsAre("lv", "ts", "msg"));
  EXPECT_THAT(Keys(entries[1]), ElementsAre("lv", "ts", "msg", "error"));
  EXPECT_EQ(entries[0]["lv"], "info");
  EXPECT_EQ(entries[0]["msg"], "started");
  EXPECT_EQ(entries[1]["lv"], "error");
  EXPECT_EQ(entries[1]["error"], "sql: no rows in result set");
  EXPECT_EQ(entries[2]["msg"], "server[name:mch mode:dev] serving on port:9000");
  EXPECT_EQ(entries[3]["msg"], "init mysql failed: refused");
  for (const auto& entry : entries) EXPECT_TRUE(IsTs(entry["ts"])) << entry.dump();

  // A second Init changes the level only: the empty file name does not move the log.
  ASSERT_TRUE(Init("", "WARN").ok());
  Info("info is below warn");
  Warn("written at warn");
  EXPECT_TRUE(Init("", "bogus"));
  Info("still below warn");
  Error("still written");
  EXPECT_TRUE(Close().ok());  // the file's own thread writes the entries

  entries = Entries(file);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[4]["msg"], "written at warn");
  EXPECT_EQ(entries[5]["msg"], "still written");
  EXPECT_THAT(testing::ReadFile(file), Not(HasSubstr("caller")));
}

}  // namespace
}  // namespace merchant::log
