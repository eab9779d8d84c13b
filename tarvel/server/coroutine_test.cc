// Coroutine methods: they run on the loop that read their request, hold no thread while
// suspended, end at their deadline and count against the limit of calls in flight.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "base/deadline.h"
#include "base/eventually.h"
#include "base/thread_count.h"
#include "tarvel/call_timeout.h"
#include "tarvel/client/client.h"
#include "tarvel/errors.h"
#include "tarvel/metrics/parse.h"
#include "tarvel/runtime/completion.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/runtime/worker_pool.h"
#include "tarvel/server/server.h"
#include "tarvel/server/test_serving.h"

namespace tarvel {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;

using Handoff = runtime::Completion<std::string>;

// "Wait" suspends until the test hands it a text (or its deadline passes) and answers it.
class WaitingService {
 public:
  runtime::Async<base::Error> Wait(const Context& ctx, const StringValue&,
                                   StringValue* reply) const {
    auto handoff = std::make_shared<Handoff>();
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(handoff);
    }
    const base::DeadlineClock::time_point deadline = base::CurrentDeadline();
    base::Result<std::string> text = co_await handoff->Wait();
    if (!text.ok()) co_return text.error;
    if (!runtime::EventLoop::Current()) co_return base::Error::New("resumed off the loop");
    if (base::CurrentDeadline() != deadline || deadline != ctx.Deadline()) {
      co_return base::Error::New("the deadline changed");
    }
    reply->set_value(text.value);
    co_return base::Error();
  }

  size_t Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  // Hands `text` to every call waiting now.
  void Answer(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<Handoff>& handoff : waiting_) {
      std::string copy = text;
      (void)handoff->Complete(copy);
    }
    waiting_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<Handoff>> waiting_;  // GUARDED_BY(mutex_)
};

runtime::WorkerPoolOptions fewWorkers() {
  runtime::WorkerPoolOptions options;
  options.max_workers = 4;
  return options;
}

// A server of WaitingService named "co" on one loop of its own.
class CoroutineServer {
 public:
  explicit CoroutineServer(InFlightLimit limit = {}) : workers_(fewWorkers()) {
    base::Result<std::unique_ptr<runtime::LoopGroup>> loops = runtime::LoopGroup::Start(1, "co");
    EXPECT_TRUE(loops.ok());
    loops_ = std::move(loops.value);
    ServerOption option;
    option.loops = loops_.get();
    option.workers = &workers_;
    option.max_in_flight = limit;
    base::Result<ServerPtr> made = NewServer("co", std::move(option));
    EXPECT_TRUE(made.ok()) << made.error.text();
    server_ = made.value;
    EXPECT_TRUE(
        server_->Register(MakeReceiver(service_, {{"Wait", &WaitingService::Wait}}), {}).ok());
    LoopbackServing serving = ServeOnLoopback(server_);
    serving_ = std::move(serving.served);
    client_ = std::move(serving.client);
  }
  ~CoroutineServer() {
    service_->Answer("closing");
    client_.reset();
    server_->Close();
    serving_.wait();
    serving_ = {};  // its task holds the server too
    // The loop must outlive the server's connections, and it may still be reading the client's
    // hang-up: each connection holds the server until it has left its loop.
    EXPECT_TRUE(base::Eventually([&] { return server_.use_count() == 1; }));
  }

  std::future<std::string> Go(const MetaData& metadata = {}) {
    MessagePtr request = GetMessage();
    request->SetService("co");
    request->SetMethod("Wait");
    if (!metadata.empty()) request->SetMetaData(metadata);
    request->Data = StringValue().SerializeAsString();
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = answer->get_future();
    client_->Go(std::move(request), [answer](base::Result<MessagePtr> reply) {
      if (!reply.ok()) {
        answer->set_value("failed: " + reply.error.text());
        return;
      }
      StringValue value;
      value.ParseFromString(reply.value->Data);
      answer->set_value(reply.value->GetStatus() == StatusOK ? value.value()
                                                             : reply.value->GetError());
      PutMessage(std::move(reply.value));
    });
    return got;
  }

  const WaitingService& service() const { return *service_; }
  client::Client& client() { return *client_; }
  base::Error Close() { return server_->Close(); }

 private:
  runtime::WorkerPool workers_;
  std::unique_ptr<runtime::LoopGroup> loops_;
  const std::shared_ptr<WaitingService> service_ = std::make_shared<WaitingService>();
  ServerPtr server_;
  std::future<base::Error> serving_;
  std::unique_ptr<client::Client> client_;
};

TEST(CoroutineMethodTest, SuspendedCallsHoldNoThreadAndDoNotDelayTheLoop) {
  CoroutineServer running;
  ASSERT_TRUE(running.client().Echo().ok());
  const size_t threads_idle = base::ThreadCount();

  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 100; ++i) calls.push_back(running.Go());
  ASSERT_TRUE(base::Eventually([&] { return running.service().Waiting() == 100; }));
  const size_t threads_waiting = base::ThreadCount();
  // The loop that holds the 100 suspended calls still answers at once.
  EXPECT_TRUE(running.client().Echo(milliseconds(5'000)).ok());
  std::printf("threads: idle %zu, with 100 suspended calls %zu\n", threads_idle, threads_waiting);
  EXPECT_EQ(threads_waiting, threads_idle);

  running.service().Answer("done");
  for (std::future<std::string>& call : calls) EXPECT_EQ(call.get(), "done");
}

// Calls of one connection resumed in the same turn of the loop: their replies go out together
// at its end, every one of them, also when Close comes meanwhile.
TEST(CoroutineMethodTest, RepliesResumedTogetherAllArriveAndCloseWaitsForThem) {
  CoroutineServer running;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 64; ++i) answers.push_back(running.Go());
  ASSERT_TRUE(base::Eventually([&] { return running.service().Waiting() == 64; }));
  running.service().Answer("together");
  EXPECT_TRUE(running.Close().ok());
  for (std::future<std::string>& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "together");
  }
}

TEST(CoroutineMethodTest, TheDeadlineResumesASuspendedCallWithItsError) {
  CoroutineServer running;
  auto late = running.Go({{std::string(kTimeoutKey), "30"}});
  EXPECT_EQ(late.get(), base::ErrDeadlineExceeded.text());
  auto timely = running.Go({{std::string(kTimeoutKey), "60000"}});
  ASSERT_TRUE(base::Eventually([&] { return running.service().Waiting() == 2; }));
  running.service().Answer("in time");
  EXPECT_EQ(timely.get(), "in time");
  EXPECT_GE(metrics::DefaultRegistryValue(
                "tarvel_server_calls_total",
                {{"service", "co"}, {"method", "Wait"}, {"result", "deadline"}}),
            1);
}

TEST(CoroutineMethodTest, SuspendedCallsCountAgainstTheLimit) {
  CoroutineServer running(InFlightLimit::Fixed(2));
  auto first = running.Go();
  auto second = running.Go();
  ASSERT_TRUE(base::Eventually([&] { return running.service().Waiting() == 2; }));
  EXPECT_EQ(running.Go().get(), kOverloaded);
  running.service().Answer("freed");
  EXPECT_EQ(first.get(), "freed");
  EXPECT_EQ(second.get(), "freed");
  auto again = running.Go();
  ASSERT_TRUE(base::Eventually([&] { return running.service().Waiting() == 1; }));
  running.service().Answer("again");
  EXPECT_EQ(again.get(), "again");
}

}  // namespace
}  // namespace tarvel
