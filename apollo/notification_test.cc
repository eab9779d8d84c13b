/*
 * Checks both directions of the notification exchange: the text the repo produces for a request,
 * and parseNotifications, which turns a reply into entries or an error. Request texts are compared
 * whole, so entry order and omitted fields count as part of the format. The cases need no server
 * and share no state.
 */
#include "apollo/notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using testing::HasSubstr;

TEST(NotificationRepoTest, RequestText) {
  apollo::notificatonRepo repo;
  EXPECT_EQ(repo.toString(), "null");
  repo.setNotificationID("server.yaml", -1);
  EXPECT_EQ(repo.toString(), R"([{"namespaceName":"server.yaml","notificationId":-1}])");
  repo.setNotificationID("server.yaml", 0);
  repo.setNotificationID("", 5);
  // Setting server.yaml again replaced its -1 instead of adding an entry. Entries come out in name
  // order, so the empty name leads although it was set last, and an empty name or a zero id is
  // left out of its object.
  EXPECT_EQ(repo.toString(), R"([{"notificationId":5},{"namespaceName":"server.yaml"}])");
}

TEST(NotificationRepoTest, ParseReply) {
  auto one = apollo::parseNotifications(
      R"([{"namespaceName":"server.yaml","notificationId":101,"messages":{"details":{"a":1}}}])");
  ASSERT_TRUE(one.ok()) << one.error.text();
  ASSERT_EQ(one.value.size(), 1u);
  EXPECT_EQ(one.value[0].NamespaceName, "server.yaml");
  EXPECT_EQ(one.value[0].NotificationID, 101);

  auto empty = apollo::parseNotifications("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.empty());

  // The inputs fail at different depths: no JSON at all, an object where the array belongs, and an
  // element whose name is a number.
  for (const char* bad : {"not json", R"({"namespaceName":"a"})", R"([{"namespaceName":1}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(apollo::parseNotifications(bad).ok());
  }
}

TEST(NotificationRepoTest, IdsAreSigned64BitIntegersAsWritten) {
  struct Case {
    const char* id;  // the JSON value of "notificationId"
    int64_t parsed;
    const char* refusal;  // part of the error; nullptr when the id is accepted
  };
  // The spelling decides, not the numeric value: 7.0 and 1e3 are whole numbers but are refused
  // because they are written as floating point. 9223372036854775808 is INT64_MAX + 1, one past the
  // largest accepted id.
  const Case kCases[] = {
      {"101", 101, nullptr},
      {"-1", -1, nullptr},
      {"null", 0, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"7.9", 0, "expected integer, got 7.9"},
      {"7.0", 0, "expected integer, got 7"},
      {"1e3", 0, "expected integer, got 1000"},
      {"9223372036854775808", 0, "9223372036854775808 is out of the signed 64-bit range"},
      {"-9223372036854775809", 0, "expected integer"},
      {R"("7")", 0, "expected integer, got string"},
      {"true", 0, "expected integer, got bool"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // The tested id sits in the second element, which is why a refusal must name index 1. The
    // first element has no id and must read as 0.
    auto parsed = apollo::parseNotifications(
        std::string(R"([{"namespaceName":"a"},{"namespaceName":"b","notificationId":)") + c.id +
        "}]");
    if (c.refusal == nullptr) {
      ASSERT_TRUE(parsed.ok()) << parsed.error.text();
      ASSERT_EQ(parsed.value.size(), 2u);
      EXPECT_EQ(parsed.value[0].NotificationID, 0);
      EXPECT_EQ(parsed.value[1].NamespaceName, "b");
      EXPECT_EQ(parsed.value[1].NotificationID, c.parsed);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_THAT(parsed.error.text(), HasSubstr("'[1].notificationId'"));
      EXPECT_THAT(parsed.error.text(), HasSubstr(c.refusal));
    }
  }
}

}  // namespace
