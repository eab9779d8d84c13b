/*
 * Feeds literal answers to ParseInstanceList and checks its three outcomes: hosts in the order
 * given, an empty list that is still a success, and an error.
 */
#include "tarvel/registry/nacos/instance_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvel::nacos {
namespace {

// The first host sets fields against their defaults, such as valid false beside healthy true and
// weight 2.5, so a field that was not read would show. Its metadata number 1 must come back as the
// text "1".
TEST(InstanceListTest, ReadsHostsInOrder) {
  base::Result<std::vector<Instance>> got = ParseInstanceList(R"({"name":"DEFAULT_GROUP@@svc",
    "hosts":[{"instanceId":"10.0.0.5#8080#DEFAULT#DEFAULT_GROUP@@svc","ip":"10.0.0.5",
              "port":8080,"weight":2.5,"healthy":true,"enabled":true,"valid":false,
              "ephemeral":true,"clusterName":"DEFAULT","serviceName":"DEFAULT_GROUP@@svc",
              "metadata":{"zone":"a","n":1}},
             {"ip":"10.0.0.6","port":8081,"healthy":true}]})");
  ASSERT_TRUE(got.ok()) << got.error.text();
  ASSERT_EQ(got.value.size(), 2u);
  const Instance& first = got.value[0];
  EXPECT_EQ(first.instance_id, "10.0.0.5#8080#DEFAULT#DEFAULT_GROUP@@svc");
  EXPECT_EQ(first.ip, "10.0.0.5");
  EXPECT_EQ(first.port, 8080u);
  EXPECT_EQ(first.weight, 2.5);
  EXPECT_TRUE(first.healthy);
  EXPECT_TRUE(first.enabled);
  EXPECT_FALSE(first.valid);
  EXPECT_TRUE(first.ephemeral);
  EXPECT_EQ(first.cluster_name, "DEFAULT");
  EXPECT_EQ(first.service_name, "DEFAULT_GROUP@@svc");
  EXPECT_EQ(first.metadata, (std::map<std::string, std::string>{{"zone", "a"}, {"n", "1"}}));

  // A 2.x server writes no "valid": it follows "healthy". Missing weight is 1.
  const Instance& second = got.value[1];
  EXPECT_TRUE(second.valid);
  EXPECT_FALSE(second.enabled);
  EXPECT_EQ(second.weight, 1.0);
}

// An empty, an absent and a null host list all mean no instances, which a caller can thus tell
// from an unreadable answer.
TEST(InstanceListTest, NoHostsIsAnEmptyList) {
  for (const char* body : {R"({"hosts":[]})", R"({"name":"x"})", R"({"hosts":null})"}) {
    SCOPED_TRACE(body);
    base::Result<std::vector<Instance>> got = ParseInstanceList(body);
    ASSERT_TRUE(got.ok()) << got.error.text();
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(InstanceListTest, MalformedAnswersAreErrors) {
  // The last two bodies begin with a good host: one is spoiled by its second host, the other lacks
  // the closing brackets. Neither may yield the good host.
  const char* kBodies[] = {
      "",
      "ok",
      "[]",
      R"({"hosts":{}})",
      R"({"hosts":[1]})",
      R"({"hosts":[{"port":80}]})",
      R"({"hosts":[{"ip":"1.0.0.1"}]})",
      R"({"hosts":[{"ip":"1.0.0.1","port":-1}]})",
      R"({"hosts":[{"ip":"1.0.0.1","port":"80"}]})",
      R"({"hosts":[{"ip":"1.0.0.1","port":80},{"ip":7,"port":80}]})",
      R"({"hosts":[{"ip":"1.0.0.1","port":80})",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    base::Result<std::vector<Instance>> got = ParseInstanceList(body);
    EXPECT_FALSE(got.ok());
    // Errors about a single host start this way only because the list reader wraps them.
    EXPECT_THAT(got.error.text(), testing::StartsWith("nacos: "));
  }
}

}  // namespace
}  // namespace tarvel::nacos
