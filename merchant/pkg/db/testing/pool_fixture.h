#pragma once

#include <gtest/gtest.h>

#include <string>

#include "merchant/pkg/db/db.h"
#include "merchant/pkg/db/testing/test_database.h"

namespace db::testing {

// A test whose queries run on the default pool: the sample database of the test server, or any
// other database given to useDatabase. On teardown it checks that every connection came back to
// the pool and closes the register.
class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = LoadTestServer();
    ASSERT_TRUE(server.ok()) << server.error.text();
    server_ = server.value;
    useDatabase(server_.database);
  }

  void TearDown() override {
    const PoolStats stats = Engine()->Stats();
    EXPECT_EQ(stats.open, stats.idle) << "a connection was not given back";
    Close();
  }

  // Makes `database` the default pool; `init_command` runs on each of its new connections.
  void useDatabase(const std::string& database, const std::string& init_command = "") {
    Close();
    PoolOptions options = server_.Options();
    options.init_command = init_command;
    base::Error err = InitPools(options, {database});
    ASSERT_TRUE(err.ok()) << err.text();
  }

  TestServer server_;
};

}  // namespace db::testing
