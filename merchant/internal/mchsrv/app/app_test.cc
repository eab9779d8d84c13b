/*
 * Runs the app and channel list queries against a real database and compares the records that come
 * back. RunOnLoop drives each coroutine to its result. Tests of ordinary lookups read the
 * fixture's shared data; those that need special rows, altered columns or missing tables build a
 * ScratchDatabase and call useDatabase before querying, because the queries take whatever pool
 * db::Engine() gives at the time of the call.
 */
#include "merchant/internal/mchsrv/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "merchant/pkg/db/testing/pool_fixture.h"

namespace mchsrv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using AppQueriesTest = db::testing::PoolFixture;

// "app name channel" per record.
std::vector<std::string> describe(const std::vector<App>& apps) {
  // The records keep the order of the query, so an ElementsAre on these strings checks the sorting
  // as well as the contents.
  std::vector<std::string> out;
  for (const App& app : apps) out.push_back(app.App + " " + app.Name + " " + app.Channel);
  return out;
}

// Leaves the names out; a test that cares about them has to look at the records themselves.
std::vector<std::string> codes(const std::vector<Channel>& channels) {
  std::vector<std::string> out;
  for (const Channel& channel : channels) out.push_back(channel.Channel);
  return out;
}

TEST_F(AppQueriesTest, AppListPerAppCodeOrPerChannel) {
  auto all = db::testing::RunOnLoop(GetAppList("acme", ""));
  ASSERT_TRUE(all.ok()) << all.error.text();
  // game1 also has a row in ch_b, as the next query shows, yet the list without a channel holds it
  // once.
  EXPECT_THAT(describe(all.value), ElementsAre("game1 Game One ch_a", "game2 Game Two ch_a"));

  auto of_channel = db::testing::RunOnLoop(GetAppList("acme", "ch_b"));
  ASSERT_TRUE(of_channel.ok()) << of_channel.error.text();
  EXPECT_THAT(describe(of_channel.value), ElementsAre("game1 Game One (B) ch_b"));

  // Having no apps to list is a success with an empty list, not an error, and an unknown merchant
  // gives the same answer.
  for (const char* merchant : {"empty", "nosuch"}) {
    auto none = db::testing::RunOnLoop(GetAppList(merchant, ""));
    ASSERT_TRUE(none.ok()) << none.error.text();
    EXPECT_THAT(none.value, IsEmpty());
  }
}

TEST_F(AppQueriesTest, AppListRunsUnderOnlyFullGroupBy) {
  // CONCAT appends to the session's modes instead of replacing them, so the others stay in force.
  useDatabase(server_.database, "SET SESSION sql_mode=CONCAT(@@sql_mode, ',ONLY_FULL_GROUP_BY')");
  // The mode is in force: a bare non-grouped column is refused.
  const db::Arg args[] = {std::string_view("acme")};
  // Without this check the test could pass on a session where the mode had not taken effect. Error
  // 1055 is MySQL's refusal of a selected column that is neither grouped nor aggregated.
  EXPECT_THAT(db::Engine()
                  ->Query("SELECT a.app, a.`name`,a.channel FROM apps a, mch WHERE "
                          "a.mch_id=mch.id AND a.`status`=1 AND mch.`name`=? GROUP BY a.app "
                          "ORDER BY a.app",
                          args)
                  .error.text(),
              HasSubstr("Error 1055"));
  auto all = db::testing::RunOnLoop(GetAppList("acme", ""));
  ASSERT_TRUE(all.ok()) << all.error.text();
  EXPECT_THAT(describe(all.value), ElementsAre("game1 Game One ch_a", "game2 Game Two ch_a"));
}

// Guards the choice of one whole row per app code, using rows whose smallest name and smallest
// channel lie in different rows.
TEST_F(AppQueriesTest, AppListTakesNameAndChannelFromOneRow) {
  db::testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  // For x the lowest id is 1, giving "B c1"; separate minimums of name and channel would give the
  // mixture "A c1". For y, row 3 is inactive, so the lowest active id is 4. Were status checked
  // only after taking the minimum, row 3 would be chosen and y would vanish.
  ASSERT_TRUE(scratch
                  .Run("INSERT INTO mch (id, name) VALUES (1, 'm');"
                       "INSERT INTO apps (id, mch_id, app, name, channel, status) VALUES "
                       "(1, 1, 'x', 'B', 'c1', 1), (2, 1, 'x', 'A', 'c2', 1), "
                       "(3, 1, 'y', 'Y', 'c9', 0), (4, 1, 'y', 'Z', 'c3', 1)")
                  .ok());
  useDatabase(scratch.name());
  auto apps = db::testing::RunOnLoop(GetAppList("m", ""));
  ASSERT_TRUE(apps.ok()) << apps.error.text();
  EXPECT_THAT(describe(apps.value), ElementsAre("x B c1", "y Z c3"));
}

// Crosses the two forms of the channel query, with and without an app, with the optional type
// condition.
TEST_F(AppQueriesTest, ChannelListByAppAndType) {
  struct Case {
    const char* merchant;
    // An empty app selects the query that ignores status and does not touch the apps table.
    const char* app;
    // 0 leaves the minigame condition out; otherwise the query asks for type - 1, so 1 finds
    // minigame 0, 2 finds minigame 1, and 7 asks for 6, which no channel of acme has.
    int32_t type;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"acme", "", 0, {"ch_a", "ch_b", "ch_c", "ch_d"}},  // any status
      {"acme", "", 1, {"ch_a", "ch_c"}},
      {"acme", "", 2, {"ch_b", "ch_d"}},
      {"acme", "", 7, {}},
      {"acme", "game1", 0, {"ch_a", "ch_b"}},  // active channels of an active app
      {"acme", "game1", 1, {"ch_a"}},
      {"acme", "game1", 2, {"ch_b"}},
      {"acme", "game2", 0, {"ch_a"}},
      {"acme", "game3", 0, {}},  // the app is inactive
      {"globex", "", 0, {"gx_main"}},
      {"empty", "", 0, {}},
      {"nosuch", "game1", 0, {}},
  };
  for (const Case& c : kCases) {
    // Names the failing case as merchant/app/type, for example "acme/game1/2".
    SCOPED_TRACE(std::string(c.merchant) + "/" + c.app + "/" + std::to_string(c.type));
    auto got = db::testing::RunOnLoop(GetChannelList(c.merchant, c.app, c.type));
    ASSERT_TRUE(got.ok()) << got.error.text();
    EXPECT_THAT(codes(got.value), ElementsAreArray(c.want));
  }
  // Covers the name column, which codes() drops in the table above.
  auto named = db::testing::RunOnLoop(GetChannelList("acme", "game1", 2));
  ASSERT_TRUE(named.ok());
  ASSERT_EQ(named.value.size(), 1u);
  EXPECT_EQ(named.value[0].Name, "Channel B");
}

TEST_F(AppQueriesTest, RowsThatDoNotFitAreSkipped) {
  db::testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  // The name columns are first made nullable so that rows with a NULL name can be stored; such a
  // name cannot be scanned into a std::string.
  ASSERT_TRUE(scratch
                  .Run("ALTER TABLE apps MODIFY `name` VARCHAR(128) NULL;"
                       "ALTER TABLE channels MODIFY `name` VARCHAR(128) NULL;"
                       "INSERT INTO mch (id, name) VALUES (1, 'm');"
                       "INSERT INTO apps (mch_id, app, name, channel, status) VALUES "
                       "(1, 'a1', NULL, 'c1', 1), (1, 'a2', 'App 2', 'c1', 1);"
                       "INSERT INTO channels (mch_id, channel, name, status) VALUES "
                       "(1, 'c1', 'One', 1), (1, 'c2', NULL, 1), (1, 'c3', 'Three', 1)")
                  .ok());
  useDatabase(scratch.name());
  auto apps = db::testing::RunOnLoop(GetAppList("m", "c1"));
  ASSERT_TRUE(apps.ok()) << apps.error.text();
  // a1 has the NULL name and sorts first, so a2 appearing shows that reading goes on after a row
  // that fails to scan.
  EXPECT_THAT(describe(apps.value), ElementsAre("a2 App 2 c1"));
  auto channels = db::testing::RunOnLoop(GetChannelList("m", "", 0));
  ASSERT_TRUE(channels.ok()) << channels.error.text();
  // c2 is dropped from the middle, and c3 behind it is still read.
  EXPECT_THAT(codes(channels.value), ElementsAre("c1", "c3"));
}

TEST_F(AppQueriesTest, HostileNamesGiveEmptyLists) {
  // The names are 1 MiB long, contain quotes, end in a zero byte, or are not valid UTF-8. The
  // explicit length 5 keeps the zero byte; without it the string would be plain "acme", a merchant
  // that exists, and the list would not be empty.
  const std::string kNames[] = {
      std::string(1 << 20, 'm'),
      "acme' OR '1'='1",
      std::string("acme\0", 5),
      "acme\xff",
  };
  for (const std::string& name : kNames) {
    // Cuts the label to 30 bytes, so the 1 MiB name does not flood a failure message.
    SCOPED_TRACE(name.substr(0, 30));
    // `name` outlives the call, as it must: the coroutine takes a view of it and not a copy.
    auto apps = db::testing::RunOnLoop(GetAppList(name, ""));
    ASSERT_TRUE(apps.ok()) << apps.error.text();
    EXPECT_THAT(apps.value, IsEmpty());
    // The merchant is a real one here, so only the channel can make the list empty.
    auto apps_of_channel = db::testing::RunOnLoop(GetAppList("acme", name));
    ASSERT_TRUE(apps_of_channel.ok()) << apps_of_channel.error.text();
    EXPECT_THAT(apps_of_channel.value, IsEmpty());
    // Puts the same text into both the merchant and the app parameter, with the type condition
    // added.
    auto channels = db::testing::RunOnLoop(GetChannelList(name, name, 1));
    ASSERT_TRUE(channels.ok()) << channels.error.text();
    EXPECT_THAT(channels.value, IsEmpty());
  }
}

// The four calls reach each form of the two queries: apps without and with a channel, channels
// without and with an app. Error 1146 is MySQL's report of a table that does not exist.
TEST_F(AppQueriesTest, StatementFailureIsTheDatabaseError) {
  db::testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  ASSERT_TRUE(scratch.Run("DROP TABLE apps; DROP TABLE channels").ok());
  useDatabase(scratch.name());
  EXPECT_THAT(db::testing::RunOnLoop(GetAppList("acme", "")).error.text(),
              HasSubstr("Error 1146 (42S02)"));
  EXPECT_THAT(db::testing::RunOnLoop(GetAppList("acme", "ch_a")).error.text(),
              HasSubstr("Error 1146 (42S02)"));
  EXPECT_THAT(db::testing::RunOnLoop(GetChannelList("acme", "", 0)).error.text(),
              HasSubstr("Error 1146 (42S02)"));
  EXPECT_THAT(db::testing::RunOnLoop(GetChannelList("acme", "game1", 2)).error.text(),
              HasSubstr("Error 1146 (42S02)"));
}

}  // namespace
}  // namespace mchsrv::app
