#include "merchant/pkg/db/retry_rule.h"

#include <errmsg.h>
#include <gtest/gtest.h>
#include <mysqld_error.h>

namespace db {
namespace {

TEST(RetryRuleTest, DecidesEachFailedAttempt) {
  struct Case {
    const char* name;
    FailedAttempt failed;
    NextAttempt expected;
  };
  const Case cases[] = {
      {"a statement error fails", {}, NextAttempt::kGiveUp},
      {"a dead idle connection runs again", {.broken = true, .reused = true}, NextAttempt::kAgain},
      {"up to the idle attempts",
       {.broken = true, .reused = true, .attempt = kIdleAttempts},
       NextAttempt::kGiveUp},
      {"a new connection that broke fails", {.broken = true}, NextAttempt::kGiveUp},
      {"one node: a lost node is a dead idle connection",
       {.broken = true, .reused = true, .node_gone = true},
       NextAttempt::kAgain},
      {"one node: nowhere to move to", {.broken = true, .node_gone = true}, NextAttempt::kGiveUp},
      {"a lost node moves once",
       {.broken = true, .node_gone = true, .nodes = 3},
       NextAttempt::kElsewhere},
      {"a node not ready moves too", {.node_gone = true, .nodes = 2}, NextAttempt::kElsewhere},
      {"moved already",
       {.broken = true, .node_gone = true, .attempt = 1, .moved = true, .nodes = 3},
       NextAttempt::kGiveUp},
      {"moved, then a dead idle connection",
       {.broken = true, .reused = true, .node_gone = true, .attempt = 1, .moved = true, .nodes = 3},
       NextAttempt::kAgain},
      {"never past the deadline",
       {.deadline_passed = true, .broken = true, .reused = true, .node_gone = true, .nodes = 3},
       NextAttempt::kGiveUp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AfterFailure(c.failed), c.expected) << c.name;
  }
}

TEST(RetryRuleTest, KnowsTheErrorsOfANodeThatWentAway) {
  for (unsigned code : {CR_SERVER_LOST, CR_SERVER_GONE_ERROR, CR_CONNECTION_ERROR,
                        CR_CONN_HOST_ERROR, ER_SERVER_SHUTDOWN, ER_UNKNOWN_COM_ERROR}) {
    EXPECT_TRUE(NodeGone(code)) << code;
  }
  // A killed connection, a statement's own error, a lock wait: the node still serves.
  for (unsigned code : {0u, unsigned{ER_CONNECTION_KILLED}, unsigned{ER_PARSE_ERROR},
                        unsigned{ER_LOCK_WAIT_TIMEOUT}, unsigned{ER_NO_SUCH_TABLE}}) {
    EXPECT_FALSE(NodeGone(code)) << code;
  }
}

}  // namespace
}  // namespace db
