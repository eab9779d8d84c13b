/*
 * Tests the header's accessors and the life of pooled messages. A message is taken with GetMessage
 * or CloneMessage, filled, and handed back by moving it into PutMessage, after which the next
 * taker must find it empty. The pool tests also limit how much body storage idle messages may
 * hold, and run the same cycle on several threads.
 */
#include "tarvel/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarvel/codec/proto/header.h"

namespace {

using tarvel::MessagePtr;

// Follows metadata from absent to created by the first SetMeta, then absent again through
// std::nullopt, and last replaced as a whole. GetMeta returns empty text both for a missing key
// and for an empty value, so only MetaIsExist tells them apart.
TEST(HeaderModelTest, AbsentMetaDataReadsEmpty) {
  tarvel::proto::Header header;
  EXPECT_EQ(header.GetMetaData(), nullptr);
  EXPECT_EQ(header.GetMeta("k"), "");
  EXPECT_FALSE(header.MetaIsExist("k"));

  header.SetMeta("k", "v");
  ASSERT_NE(header.GetMetaData(), nullptr);
  EXPECT_EQ(header.GetMeta("k"), "v");
  EXPECT_TRUE(header.MetaIsExist("k"));
  header.SetMeta("k", "w");
  EXPECT_EQ(header.GetMeta("k"), "w");

  header.SetMeta("empty", "");
  EXPECT_TRUE(header.MetaIsExist("empty"));
  EXPECT_EQ(header.GetMeta("empty"), "");

  header.SetMetaData(std::nullopt);
  EXPECT_FALSE(header.MetaIsExist("k"));
  header.SetMetaData(tarvel::MetaData{{"a", "b"}});
  EXPECT_EQ(header.GetMeta("a"), "b");
}

TEST(HeaderModelTest, ResetClearsEveryField) {
  tarvel::proto::Header header;
  header.SetService("s");
  header.SetMethod("m");
  header.SetError("e");
  header.SetMeta("k", "v");
  header.SetSeq(7);
  header.SetType(12);
  header.SetStatus(1);
  header.Unrecognized = "\x40\x01";
  header.Reset();
  EXPECT_EQ(header.GetService(), "");
  EXPECT_EQ(header.GetMethod(), "");
  EXPECT_EQ(header.GetError(), "");
  EXPECT_EQ(header.GetMetaData(), nullptr);
  EXPECT_EQ(header.GetSeq(), 0u);
  EXPECT_EQ(header.GetType(), 0u);
  EXPECT_EQ(header.GetStatus(), 0u);
  // Covers Unrecognized as well, which the getters above do not read: its two bytes would still
  // count towards the size if Reset left them.
  EXPECT_EQ(header.Size(), 0u);
}

TEST(MessagePoolTest, CloneCopiesHeaderButNotBody) {
  MessagePtr source = tarvel::GetMessage();
  source->SetService("svc");
  source->SetMethod("Call");
  source->SetSeq(42);
  source->SetType(3);
  source->SetMeta("k", "v");
  // static_cast checks nothing at run time, so this relies on pooled messages holding a
  // tarvel::proto::Header.
  static_cast<tarvel::proto::Header&>(*source->Header).Unrecognized = "\x40\x01";
  source->Data = "body";

  MessagePtr clone = tarvel::CloneMessage(*source);
  EXPECT_EQ(static_cast<tarvel::proto::Header&>(*clone->Header),
            static_cast<tarvel::proto::Header&>(*source->Header));
  EXPECT_EQ(clone->Data, "");

  // Changes the clone after the copy to show that it shares no text or metadata with the source; a
  // shared map would turn the source's "k" into "changed".
  clone->SetService("other");
  clone->SetSeq(1);
  clone->SetType(12);
  clone->SetStatus(1);
  clone->SetError("failed");
  clone->SetMeta("k", "changed");
  EXPECT_EQ(source->GetService(), "svc");
  EXPECT_EQ(source->GetSeq(), 42u);
  EXPECT_EQ(source->GetType(), 3u);
  EXPECT_EQ(source->GetStatus(), 0u);
  EXPECT_EQ(source->GetError(), "");
  EXPECT_EQ(source->GetMeta("k"), "v");
}

TEST(MessagePoolTest, RecycledMessagesAreEmpty) {
  MessagePtr message = tarvel::GetMessage();
  message->SetService("svc");
  message->SetError("e");
  message->SetMeta("k", "v");
  message->SetSeq(9);
  message->SetType(12);
  message->SetStatus(1);
  message->Data = std::string(100, 'x');
  // Kept only to compare addresses; the message itself belongs to the pool after PutMessage.
  const tarvel::Message* address = message.get();
  tarvel::PutMessage(std::move(message));

  MessagePtr again = tarvel::GetMessage();
  EXPECT_EQ(again.get(), address);  // the pool keeps idle messages
  EXPECT_EQ(again->GetService(), "");
  EXPECT_EQ(again->GetError(), "");
  EXPECT_EQ(again->GetMetaData(), nullptr);
  EXPECT_EQ(again->GetSeq(), 0u);
  EXPECT_EQ(again->GetType(), 0u);
  EXPECT_EQ(again->GetStatus(), 0u);
  EXPECT_EQ(again->Data, "");
  EXPECT_GE(again->Data.capacity(), 100u);  // storage kept for reuse

  // The body is 4 MiB. The same message object must come back, but with its large storage
  // released, so the limit applies to the body and not to the message.
  again->Data.assign(4 << 20, 'x');
  const tarvel::Message* large = again.get();
  tarvel::PutMessage(std::move(again));
  MessagePtr third = tarvel::GetMessage();
  EXPECT_EQ(third.get(), large);
  EXPECT_LT(third->Data.capacity(), size_t{4} << 20);  // large bodies are not kept idle
}

TEST(MessagePoolTest, IdleMessagesKeepABoundedNumberOfBytes) {
  // 4,096 messages with 60 KiB bodies each come back after a burst: 240 MiB, of which the pool
  // keeps a few MiB.
  std::vector<tarvel::MessagePtr> burst;
  for (int i = 0; i < 4096; ++i) {
    burst.push_back(tarvel::GetMessage());
    burst.back()->Data.assign(60 << 10, 'x');
  }
  for (tarvel::MessagePtr& message : burst) tarvel::PutMessage(std::move(message));
  burst.clear();
  size_t kept = 0;
  // Holds all 4,096 messages at once so that none is handed out and counted twice. The 8 MiB limit
  // leaves room for at most 136 bodies of 60 KiB.
  for (int i = 0; i < 4096; ++i) {
    burst.push_back(tarvel::GetMessage());
    kept += burst.back()->Data.capacity();
  }
  EXPECT_LE(kept, size_t{8} << 20);
  for (tarvel::MessagePtr& message : burst) tarvel::PutMessage(std::move(message));
}

TEST(MessagePoolTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        MessagePtr message = tarvel::GetMessage();
        // A nonzero Seq here would mean a message came back without a reset or is still in use by
        // another thread. A failed ASSERT only leaves this lambda, so the other threads run on and
        // are still joined.
        ASSERT_EQ(message->GetSeq(), 0u);
        // i stays below 2000, so t * 10000 + i is different for each thread and round.
        message->SetSeq(static_cast<uint64_t>(t * 10000 + i));
        MessagePtr reply = tarvel::CloneMessage(*message);
        ASSERT_EQ(reply->GetSeq(), message->GetSeq());
        tarvel::PutMessage(std::move(reply));
        tarvel::PutMessage(std::move(message));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
