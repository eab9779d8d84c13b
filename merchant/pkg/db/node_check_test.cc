#include "merchant/pkg/db/node_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "base/eventually.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/testing/stall_relay.h"
#include "merchant/pkg/db/testing/test_database.h"
#include "tarvel/runtime/loop_group.h"

namespace db {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

std::vector<CheckRow> galeraRows(const std::string& ready, const std::string& state,
                                 const std::string& status) {
  return {{{"VARIABLE_NAME", "WSREP_READY"}, {"VARIABLE_VALUE", ready}},
          {{"VARIABLE_NAME", "WSREP_LOCAL_STATE_COMMENT"}, {"VARIABLE_VALUE", state}},
          {{"VARIABLE_NAME", "WSREP_CLUSTER_STATUS"}, {"VARIABLE_VALUE", status}}};
}

CheckRow replicaRow(const char* io, const char* sql, const char* lag) {
  CheckRow row{{"Slave_IO_Running", io}, {"Slave_SQL_Running", sql}};
  if (lag != nullptr) row["Seconds_Behind_Master"] = lag;
  return row;
}

TEST(NodeCheckTest, JudgesWhatEachCheckSees) {
  struct Case {
    const char* name;
    NodeCheck check;
    std::vector<CheckRow> rows;
    milliseconds max_lag;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {"synced member", NodeCheck::kGalera, galeraRows("ON", "Synced", "Primary"), {}, ""},
      {"donor",
       NodeCheck::kGalera,
       galeraRows("ON", "Donor/Desynced", "Primary"),
       {},
       "WSREP_LOCAL_STATE_COMMENT is Donor/Desynced (Synced needed)"},
      {"not ready", NodeCheck::kGalera, galeraRows("OFF", "Synced", "Primary"), {}, "WSREP_READY"},
      {"partitioned away",
       NodeCheck::kGalera,
       galeraRows("ON", "Synced", "non-Primary"),
       {},
       "WSREP_CLUSTER_STATUS is non-Primary"},
      {"no galera", NodeCheck::kGalera, {}, {}, "no status variable WSREP_READY"},
      {"primary", NodeCheck::kReplica, {}, {}, ""},
      {"replica in step",
       NodeCheck::kReplica,
       {replicaRow("Yes", "Yes", "1")},
       milliseconds(1500),
       ""},
      {"replica behind",
       NodeCheck::kReplica,
       {replicaRow("Yes", "Yes", "2")},
       milliseconds(1500),
       "2 s behind (at most 1500 ms allowed)"},
      {"replica stopped",
       NodeCheck::kReplica,
       {replicaRow("No", "Yes", nullptr)},
       {},
       "Slave_IO_Running is No"},
      {"lag unknown", NodeCheck::kReplica, {replicaRow("Yes", "Yes", nullptr)}, {}, "not known"},
      {"one of two sources behind",
       NodeCheck::kReplica,
       {replicaRow("Yes", "Yes", "0"), replicaRow("Yes", "Yes", "9")},
       milliseconds(1000),
       "9 s behind"},
  };
  for (const Case& c : cases) {
    const base::Error err = JudgeNode(c.check, c.rows, c.max_lag);
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr(c.error)) << c.name;
    }
  }
}

// The test server is a plain server: not a Galera member, and the test account may not read
// the replication status.
TEST(NodeCheckTest, APoolLeavesOutANodeThatFailsItsCheckAndSaysWhy) {
  auto server = testing::LoadTestServer();
  ASSERT_TRUE(server.ok()) << server.error.text();
  struct Case {
    NodeCheck check;
    const char* error;
  };
  for (const Case& c : {Case{NodeCheck::kGalera, "galera node not serving"},
                        Case{NodeCheck::kReplica, "privilege"}}) {
    PoolOptions options = server.value.Options();
    options.nodes = {NodeAddress{options.host, options.port}};
    options.node_check = c.check;
    auto pool = Pool::Open(options);
    auto rows = pool->Query("SELECT 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_THAT(rows.error.text(), HasSubstr(c.error));
    EXPECT_THAT(rows.error.text(), HasSubstr("database node " + options.host));
    EXPECT_FALSE(pool->Nodes()[0].up);
    // Until a check passes, queries fail at once with what the check saw.
    auto again = pool->Query("SELECT 1");
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error.text(), HasSubstr(c.error));
    EXPECT_EQ(pool->Stats().open, 0);
  }
}

// Once a suspending caller used the pool, its loop checks each node every second on a
// connection of the node's own, and stops when the pool goes.
TEST(NodeCheckTest, TheLoopChecksEachNodeEverySecondUntilThePoolGoes) {
  auto server = testing::LoadTestServer();
  ASSERT_TRUE(server.ok()) << server.error.text();
  auto relay = testing::StallRelay::Start(server.value.host, server.value.port);
  ASSERT_TRUE(relay.ok()) << relay.error.text();
  auto loops = tarvel::runtime::LoopGroup::Start(1, "checkloop");
  ASSERT_TRUE(loops.ok());
  PoolOptions options = server.value.Options();
  options.nodes = {NodeAddress{"127.0.0.1", relay.value->port()}};
  options.node_check = NodeCheck::kGalera;
  auto pool = Pool::Open(options);

  std::promise<base::Error> pinged;
  tarvel::runtime::Spawn(loops.value->Next(), pool->PingAsync(),
                         [&pinged](base::Error err) { pinged.set_value(std::move(err)); });
  EXPECT_THAT(pinged.get_future().get().text(), HasSubstr("galera node not serving"));
  // The check connection is the only one through the relay: each check adds to its bytes.
  for (int round = 0; round < 2; ++round) {
    const uint64_t before = relay.value->ServerBytes();
    EXPECT_TRUE(base::Eventually([&] { return relay.value->ServerBytes() > before; },
                                 std::chrono::milliseconds(3000)))
        << round;
  }
  EXPECT_EQ(relay.value->Connections(), 1);
  pool.reset();
  loops.value.reset();
  EXPECT_TRUE(base::Eventually([&] { return relay.value->Connections() == 0; }));
}

}  // namespace
}  // namespace db
