/*
 * Runs GetSectionMch against a real database through the pool fixture. Most tests filter the
 * fixture's rows by section with inForce and compare merchant ids; two switch to a scratch
 * database whose tables they may fill or drop. Each coroutine is driven to its end by RunOnLoop,
 * which hands back its result.
 */
#include "merchant/internal/mchsrv/section_mch/section_mch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "merchant/pkg/db/testing/pool_fixture.h"

namespace mchsrv::section_mch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using GetSectionMchTest = db::testing::PoolFixture;

// The filter GetUserMch uses. The int64_t{0} selects the integer alternative of ConditionValue, so
// the status is bound as a number and not as text.
Conditions inForce(std::string section) {
  return {{"sm.status", int64_t{0}}, {"sm.section_name", std::move(section)}};
}

std::vector<int64_t> merchantIds(const std::vector<SectionMch>& list) {
  std::vector<int64_t> ids;
  for (const SectionMch& row : list) ids.push_back(row.Mch.ID);
  return ids;
}

TEST_F(GetSectionMchTest, SectionWithSeveralMerchants) {
  auto got = db::testing::RunOnLoop(GetSectionMch(inForce("sales")));
  ASSERT_TRUE(got.ok()) << got.error.text();
  // The statement has no ORDER BY, so the order of the two rows is left open.
  EXPECT_THAT(merchantIds(got.value), UnorderedElementsAre(1, 2));
  for (const SectionMch& row : got.value) {
    EXPECT_EQ(row.SectionName, "sales");
    EXPECT_EQ(row.Status, 0);
    // The join condition seen from both sides: sm.mch_id and m.id are scanned from separate
    // columns and must agree.
    EXPECT_EQ(row.MchId, row.Mch.ID);
    if (row.Mch.ID != 1) continue;
    EXPECT_EQ(row.ID, 1);
    EXPECT_EQ(row.Mch.Name, "acme");
    EXPECT_EQ(row.Mch.Secret, "acme-secret");
    EXPECT_EQ(row.Mch.Desc, "Acme shop");
    EXPECT_EQ(row.Mch.NotifyMethod, 1);
    EXPECT_EQ(row.Mch.NotifyEndpoint, "https://acme.example/notify");
    EXPECT_EQ(row.Mch.OnlySuccess, 1);
  }
}

TEST_F(GetSectionMchTest, SingleNoneAndQuotedSections) {
  auto ops = db::testing::RunOnLoop(GetSectionMch(inForce("ops")));
  ASSERT_TRUE(ops.ok()) << ops.error.text();
  ASSERT_EQ(ops.value.size(), 1u);
  EXPECT_EQ(ops.value[0].Mch.Name, "initech");
  EXPECT_EQ(ops.value[0].Mch.OnlySuccess, 2);

  // The section has no row with status 0, and no match is a success with an empty list.
  auto retired = db::testing::RunOnLoop(GetSectionMch(inForce("retired")));
  ASSERT_TRUE(retired.ok()) << retired.error.text();
  EXPECT_THAT(retired.value, IsEmpty());

  // The apostrophe would end a quoted literal if the name were pasted into the statement; as a
  // bound value it finds its row.
  auto quoted = db::testing::RunOnLoop(GetSectionMch(inForce("it's")));
  ASSERT_TRUE(quoted.ok()) << quoted.error.text();
  EXPECT_THAT(merchantIds(quoted.value), ElementsAre(5));
}

TEST_F(GetSectionMchTest, MissingMerchantIsAConversionError) {
  // Index 4 counts from 0: sm.id, section_name, sm.mch_id and status come first, then m.id, which
  // the SELECT aliases to mch_id. It is NULL because the LEFT JOIN found no merchant.
  EXPECT_EQ(db::testing::RunOnLoop(GetSectionMch(inForce("orphan"))).error.text(),
            "sql: Scan error on column index 4, name \"mch_id\": converting NULL to int64 is "
            "unsupported");
  // The connection went back to the pool: the fixture checks it, and the next query runs.
  EXPECT_TRUE(db::testing::RunOnLoop(GetSectionMch(inForce("ops"))).ok());
}

TEST_F(GetSectionMchTest, NoConditionsTakesEveryRow) {
  db::testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  // The two assignments differ in status, so getting both back shows that GetSectionMch adds no
  // status filter of its own.
  ASSERT_TRUE(scratch
                  .Run("INSERT INTO mch (id, name, `desc`) VALUES (1, 'a', ''), (2, 'b', '');"
                       "INSERT INTO section_mch (section_name, mch_id, status) VALUES "
                       "('s1', 1, 0), ('s2', 2, 1)")
                  .ok());
  useDatabase(scratch.name());
  auto got = db::testing::RunOnLoop(GetSectionMch({}));
  ASSERT_TRUE(got.ok()) << got.error.text();
  EXPECT_THAT(merchantIds(got.value), UnorderedElementsAre(1, 2));
  // Conditions on both tables, joined by AND: only the assignment of merchant 2 has the name "b"
  // and status 1.
  auto by_merchant = db::testing::RunOnLoop(
      GetSectionMch({{"m.name", std::string("b")}, {"sm.status", int64_t{1}}}));
  ASSERT_TRUE(by_merchant.ok()) << by_merchant.error.text();
  EXPECT_THAT(merchantIds(by_merchant.value), ElementsAre(2));
}

TEST_F(GetSectionMchTest, OnlyKnownColumnReferencesReachTheStatement) {
  // Lookup is by exact match: "status" fails for want of its alias, and "m.secret" fails although
  // the SELECT reads that column, because kFilterColumns does not list it.
  for (const char* reference : {"sm.status=0 OR 1=1 --", "status", "m.secret", ""}) {
    SCOPED_TRACE(reference);
    EXPECT_THAT(db::testing::RunOnLoop(GetSectionMch({{reference, int64_t{0}}})).error.text(),
                HasSubstr("unknown column reference"));
  }
}

TEST_F(GetSectionMchTest, HostileSectionNamesFindNothing) {
  // In turn: 1048576 bytes of text, a quote with SQL behind it, an embedded NUL that the explicit
  // length 6 keeps, a byte that is not valid UTF-8, and a three-byte UTF-8 sequence cut after two.
  const std::string kNames[] = {
      std::string(1 << 20, 's'),
      "sales' OR '1'='1",
      std::string("sales\0", 6),
      "sales\xff",
      "\xe2\x82",
  };
  for (const std::string& name : kNames) {
    // Cut to 30 bytes so that a failure does not print the megabyte name.
    SCOPED_TRACE(name.substr(0, 30));
    auto got = db::testing::RunOnLoop(GetSectionMch(inForce(name)));
    ASSERT_TRUE(got.ok()) << got.error.text();
    EXPECT_THAT(got.value, IsEmpty());
  }
}

TEST_F(GetSectionMchTest, StatementFailureIsTheDatabaseError) {
  db::testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  // The table goes missing while the database stays, so the statement itself fails; 1146 with
  // SQLSTATE 42S02 is MySQL's error for an unknown table.
  ASSERT_TRUE(scratch.Run("DROP TABLE section_mch").ok());
  useDatabase(scratch.name());
  EXPECT_THAT(db::testing::RunOnLoop(GetSectionMch(inForce("sales"))).error.text(),
              HasSubstr("Error 1146 (42S02)"));
}

}  // namespace
}  // namespace mchsrv::section_mch
