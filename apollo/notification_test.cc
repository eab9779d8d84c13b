#include "apollo/notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::HasSubstr;

TEST(NotificationRepoTest, RequestText) {
  apollo::notificatonRepo repo;
  EXPECT_EQ(repo.toString(), "null");
  repo.setNotificationID("server.yaml", -1);
  EXPECT_EQ(repo.toString(), R"([{"namespaceName":"server.yaml","notificationId":-1}])");
  repo.setNotificationID("server.yaml", 0);
  repo.setNotificationID("", 5);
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

  for (const char* bad : {"not json", R"({"namespaceName":"a"})", R"([{"notificationId":"1"}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(apollo::parseNotifications(bad).ok());
  }
}

}  // namespace
