/*
 * Checks when a CallValue's message is kept for a later call and when it is freed, by counting
 * factory runs in `made` and comparing addresses. Kept values belong to a thread, so each test
 * runs on a new one and joins it, which also lets the plain counter go unsynchronized.
 */
#include "tarvel/call_value.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tarvel/util/thread_cache.h"

namespace tarvel {
namespace {

using google::protobuf::StringValue;

int made = 0;

std::unique_ptr<google::protobuf::Message> newStringValue() {
  ++made;
  return std::make_unique<StringValue>();
}

StringValue& text(const CallValue& value) { return static_cast<StringValue&>(*value); }

// On a thread of its own with thread caches, as on an event loop, so that what it keeps does
// not depend on other tests.
TEST(CallValueTest, OnlySmallValuesOfToldSizeAreKeptAndComeBackCleared) {
  std::thread([] {
    util::EnableThreadCaches();
    const google::protobuf::Message* first;
    {
      CallValue value(&newStringValue);
      first = &*value;
      text(value).set_value("from the first call");
      // The encoded size: 19 characters, a tag byte and a length byte.
      value.Sized(21);
    }
    EXPECT_EQ(made, 1);
    {
      CallValue value(&newStringValue);
      EXPECT_EQ(&*value, first);
      EXPECT_EQ(text(value).value(), "");
      text(value).set_value(std::string(CallValue::kMaxKeptBytes, 'x'));
      // 4096 characters need a tag byte and a two-byte length: 4099, just over the limit, so this
      // value is freed.
      value.Sized(CallValue::kMaxKeptBytes + 3);
    }
    EXPECT_EQ(made, 1);
    { CallValue never_sized(&newStringValue); }
    // The oversized value was not kept, so a new one was made. Never sized, it is freed too, and
    // the next block makes a third.
    EXPECT_EQ(made, 2);
    { CallValue value(&newStringValue); }
    EXPECT_EQ(made, 3);
  }).join();
}

TEST(CallValueTest, ThreadsWithoutCachesMakeEveryValue) {
  std::thread([] {
    const int before = made;
    for (int i = 0; i < 3; ++i) {
      CallValue value(&newStringValue);
      // Size 0 is within the limit, so only the thread's lack of a cache keeps the value from
      // being kept.
      value.Sized(0);
    }
    EXPECT_EQ(made, before + 3);
  }).join();
}

}  // namespace
}  // namespace tarvel
