#include "tarvel/util/local_ipv4.h"

#include <gtest/gtest.h>

#include "tarvel/util/test_netns.h"

namespace tarvel::util {
namespace {

TEST(GetLocalIPv4, OnlyLoopbackGivesEmptyText) {
  if (!InPrivateNetns()) {
    EXPECT_EQ(RerunInPrivateNetns(), 0);
    return;
  }
  EXPECT_EQ(GetLocalIPv4(), "");
}

TEST(GetLocalIPv4, SkipsLoopbackAndIPv6) {
  if (!InPrivateNetns()) {
    EXPECT_EQ(RerunInPrivateNetns("10.1.2.3/24"), 0);
    return;
  }
  // The namespace's lo carries 127.0.0.1 and ::1 before veth0's address.
  EXPECT_EQ(GetLocalIPv4(), "10.1.2.3");
}

}  // namespace
}  // namespace tarvel::util
