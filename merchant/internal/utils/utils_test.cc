/*
 * Each test first reruns itself in a private network namespace and expects exit status 0; the
 * address is checked only inside, where the host's own interfaces cannot affect it.
 */
#include "merchant/internal/utils/utils.h"

#include <gtest/gtest.h>

#include "tarvel/util/test_netns.h"

namespace {

TEST(GetInternalIP, TakesTheInterfaceAddress) {
  if (!tarvel::util::InPrivateNetns()) {
    EXPECT_EQ(tarvel::util::RerunInPrivateNetns("10.1.2.3/24"), 0);
    return;
  }
  EXPECT_EQ(utils::GetInternalIP(), "10.1.2.3");
}

TEST(GetInternalIP, LoopbackOnlyGivesEmptyText) {
  if (!tarvel::util::InPrivateNetns()) {
    EXPECT_EQ(tarvel::util::RerunInPrivateNetns(), 0);
    return;
  }
  EXPECT_EQ(utils::GetInternalIP(), "");
}

}  // namespace
