/*
 * Checks GetMch against a real database: the fields of a found merchant, the matching of names,
 * and the three kinds of failure, namely no row, a column that does not convert, and a failed
 * statement. Most tests read the fixture's shared rows; the last one switches to a scratch
 * database so that dropping the table leaves the shared one alone.
 */
#include "merchant/internal/mchsrv/mch/mch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/testing/pool_fixture.h"

namespace mchsrv::mch {
namespace {

using GetMchTest = db::testing::PoolFixture;

TEST_F(GetMchTest, ReadsTheMerchantWithTimesInRFC3339) {
  auto got = db::testing::RunOnLoop(GetMch("acme"));
  ASSERT_TRUE(got.ok()) << got.error.text();
  const Mch& mch = got.value;
  EXPECT_EQ(mch.ID, 1);
  EXPECT_EQ(mch.Name, "acme");
  EXPECT_EQ(mch.Secret, "acme-secret");
  EXPECT_EQ(mch.Desc, "Acme shop");
  EXPECT_EQ(mch.NotifyMethod, 1);
  EXPECT_EQ(mch.NotifyEndpoint, "https://acme.example/notify");
  EXPECT_EQ(mch.OnlySuccess, 1);
  EXPECT_EQ(mch.Ctime, "2024-01-02T03:04:05Z");
  // A fraction is written without trailing zeros: half a second is ".5".
  EXPECT_EQ(mch.UpdateTime, "2024-05-06T07:08:09.5Z");
  // The query does not select open_id, so the member keeps its initial value.
  EXPECT_EQ(mch.OpenId, "");

  auto initech = db::testing::RunOnLoop(GetMch("initech"));
  ASSERT_TRUE(initech.ok()) << initech.error.text();
  EXPECT_EQ(initech.value.OnlySuccess, 2);
  // Leading zeros of the fraction stay: 123 microseconds are ".000123".
  EXPECT_EQ(initech.value.UpdateTime, "2024-03-04T05:06:07.000123Z");
}

TEST_F(GetMchTest, NameIsTheOneAskedForAndQuotesMatchLiterally) {
  // The column's collation ignores case; the record keeps the name as asked.
  auto upper = db::testing::RunOnLoop(GetMch("ACME"));
  ASSERT_TRUE(upper.ok()) << upper.error.text();
  EXPECT_EQ(upper.value.ID, 1);
  EXPECT_EQ(upper.value.Name, "ACME");

  // The name is bound as a parameter, so its quote is data and needs no escaping by the caller.
  auto quoted = db::testing::RunOnLoop(GetMch("O'Hare Foods"));
  ASSERT_TRUE(quoted.ok()) << quoted.error.text();
  EXPECT_EQ(quoted.value.ID, 5);
  EXPECT_EQ(quoted.value.Desc, "Café ☕ \"quoted\"");
}

TEST_F(GetMchTest, NoMerchantIsNoRows) {
  auto got = db::testing::RunOnLoop(GetMch("nosuch"));
  EXPECT_EQ(got.error, db::ErrNoRows);
  EXPECT_EQ(got.error.text(), "sql: no rows in result set");
}

// Indexes count from 0 in the order of the SELECT list: id is 0, secret 1 and desc 2.
TEST_F(GetMchTest, NullDescIsAConversionErrorNamingTheColumn) {
  EXPECT_EQ(db::testing::RunOnLoop(GetMch("nodesc")).error.text(),
            "sql: Scan error on column index 2, name \"desc\": converting NULL to string is "
            "unsupported");
}

TEST_F(GetMchTest, HostileNamesFindNothingAndChangeNothing) {
  // Strings with a zero byte are built with explicit lengths, because a plain literal would end at
  // that byte and "acme" alone would find a merchant.
  const std::string kNames[] = {
      std::string(1 << 20, 'a'),
      "acme' OR '1'='1",
      "x'; DELETE FROM mch; --",
      std::string("acme\0", 5),
      std::string("\0", 1),
      "acme\xff",
      "\xc3\x28",
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name.substr(0, 30));
    EXPECT_EQ(db::testing::RunOnLoop(GetMch(name)).error, db::ErrNoRows);
  }
  // Another merchant can still be found, so the DELETE inside one of the names was never run as a
  // statement.
  EXPECT_TRUE(db::testing::RunOnLoop(GetMch("globex")).ok());
}

TEST_F(GetMchTest, StatementFailureIsTheDatabaseError) {
  db::testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  ASSERT_TRUE(scratch.Run("DROP TABLE mch").ok());
  useDatabase(scratch.name());
  EXPECT_THAT(
      db::testing::RunOnLoop(GetMch("acme")).error.text(),
      ::testing::HasSubstr("Error 1146 (42S02): Table '" + scratch.name() + ".mch' doesn't exist"));
}

}  // namespace
}  // namespace mchsrv::mch
