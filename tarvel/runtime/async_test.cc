#include "tarvel/runtime/async.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "tarvel/runtime/completion.h"
#include "tarvel/runtime/fd_wait.h"
#include "tarvel/runtime/sleep.h"

namespace tarvel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = base::DeadlineClock;

std::unique_ptr<EventLoop> newLoop(const char* name) {
  // Failure is reported with EXPECT because gtest's ASSERT macros need a function that returns
  // void.
  base::Result<std::unique_ptr<EventLoop>> loop = EventLoop::Start(name);
  EXPECT_TRUE(loop.ok()) << loop.error.text();
  // The explicit move is needed: `loop.value` is a member, so a plain return would try to copy the
  // unique_ptr.
  return std::move(loop.value);
}

// Spawns `work` on `loop` from the test thread and waits for its result.
template <typename T>
T runOn(EventLoop& loop, Async<T> work, Clock::time_point deadline = base::kNoDeadline) {
  std::promise<T> result;
  {
    // The scope covers the Spawn call and ends before the blocking wait, so the deadline applies
    // to the work and not to the test thread.
    base::DeadlineScope scope(deadline);
    Spawn(loop, std::move(work), [&](T value) { result.set_value(std::move(value)); });
  }
  // The loop may set the promise before or after this call; the value is kept for the future
  // either way.
  return result.get_future().get();
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

// The short sleep forces a real suspension before the result. A failed sleep gives -1, which would
// spoil the caller's sum.
Async<int> twice(int n) {
  base::Error slept = co_await SleepUntil(Clock::now() + 1ms);
  co_return slept ? -1 : 2 * n;
}

Async<std::string> sumOfChildren() {
  const Clock::time_point deadline = base::CurrentDeadline();
  // The second child is not created until the first has returned: 2 * 1 = 2, then 2 * 20 = 40, so
  // the expected text starts with 42.
  int a = co_await twice(1);
  int b = co_await twice(20);
  // The deadline the coroutine started with holds after each resumption.
  co_return std::to_string(a + b) + (base::CurrentDeadline() == deadline ? " same" : " lost");
}

TEST(AsyncTest, ChildrenRunInTurnAndTheDeadlineSurvivesResumption) {
  std::unique_ptr<EventLoop> loop = newLoop("async-nest");
  EXPECT_EQ(runOn(*loop, sumOfChildren(), Clock::now() + 60s), "42 same");
  // The same check without a deadline: kNoDeadline must also be unchanged after the children
  // resume.
  EXPECT_EQ(runOn(*loop, sumOfChildren()), "42 same");
}

Async<base::Error> sleepLong() { co_return co_await SleepUntil(Clock::now() + 60s); }

Async<int> faultAfterASleep() {
  co_await SleepUntil(Clock::now() + 1ms);
  throw std::runtime_error("fault");
}

Async<std::string> catchChildFault() {
  try {
    co_return std::to_string(co_await faultAfterASleep());
  } catch (const std::runtime_error& e) {
    co_return std::string("caught ") + e.what();
  }
}

// An exception that escapes a child, after it suspended, is thrown where the child is awaited.
TEST(AsyncTest, AChildsFaultIsThrownWhereItIsAwaited) {
  std::unique_ptr<EventLoop> loop = newLoop("async-fault");
  EXPECT_EQ(runOn(*loop, catchChildFault()), "caught fault");
}

TEST(AsyncTest, TheDeadlineEndsASleep) {
  std::unique_ptr<EventLoop> loop = newLoop("async-sleep");
  const Clock::time_point start = Clock::now();
  // The sleep asks for 60 s and the deadline is 20 ms after `start`, so an end within the 30 s
  // bound below can't come from the sleep's own time.
  base::Error err = runOn(*loop, sleepLong(), start + 20ms);
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_LT(Clock::now() - start, 30s);
}

// The error `waiting` ends with, and whether time is left after it.
Async<std::string> afterWait(Async<base::Error> waiting) {
  base::Error err = co_await std::move(waiting);
  co_return err.text() + (base::TimeLimit({}).ok() ? ", time left" : ", no time left");
}

// Each of the awaitables gives up at the work's cancellation as at its deadline, and what comes
// after sees the deadline passed.
TEST(AsyncTest, ACancellationEndsEveryKindOfWaitAsItsDeadline) {
  std::unique_ptr<EventLoop> loop = newLoop("async-cancel");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  auto never = std::make_shared<Completion<std::string>>();
  const std::function<Async<base::Error>()> kWaits[] = {
      [] { return sleepLong(); },
      [fd = fds[0]]() -> Async<base::Error> {
        base::Result<uint32_t> ready = co_await WaitForFd(fd, EPOLLIN, base::kNoDeadline);
        co_return ready.error;
      },
      [never]() -> Async<base::Error> {
        base::Result<std::string> got = co_await never->Wait();
        co_return got.error;
      },
  };
  for (const auto& wait : kWaits) {
    base::Cancellation cancellation;
    std::promise<std::string> result;
    loop->Post([&] {
      const base::DeadlineScope scope(Clock::now() + 3600s, &cancellation);
      Spawn(*loop, afterWait(wait()), [&](std::string text) { result.set_value(text); });
    });
    loop->Post([&] { cancellation.Cancel(); });
    EXPECT_EQ(result.get_future().get(), "deadline exceeded, no time left");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// `until` is the wait's own limit, separate from the deadline given to `runOn`. The test below
// tells them apart by their results.
Async<base::Result<uint32_t>> waitReadable(int fd, Clock::time_point until) {
  co_return co_await WaitForFd(fd, EPOLLIN, until);
}

TEST(WaitForFdTest, ReadyTimeLimitAndDeadline) {
  std::unique_ptr<EventLoop> loop = newLoop("fdwait");
  Pipe pipe;

  // Ready: a write from another thread resumes the wait.
  std::thread writer([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  });
  // With neither a limit nor a deadline, the write is what ends this wait.
  base::Result<uint32_t> ready = runOn(*loop, waitReadable(pipe.fds[0], base::kNoDeadline));
  writer.join();
  ASSERT_TRUE(ready.ok()) << ready.error.text();
  EXPECT_TRUE(ready.value & EPOLLIN);
  char byte;
  // Takes the byte out again; left in the pipe, it would make the next wait ready at once instead
  // of letting it reach its limit.
  ASSERT_EQ(::read(pipe.fds[0], &byte, 1), 1);

  // Its own limit: no events, no error.
  ready = runOn(*loop, waitReadable(pipe.fds[0], Clock::now() + 10ms));
  ASSERT_TRUE(ready.ok()) << ready.error.text();
  EXPECT_EQ(ready.value, 0u);

  // The deadline: an error, and the descriptor can be waited for again.
  ready = runOn(*loop, waitReadable(pipe.fds[0], base::kNoDeadline), Clock::now() + 10ms);
  EXPECT_TRUE(ready.error.Is(base::ErrDeadlineExceeded)) << ready.error.text();
  // The byte is written before the wait starts, so this also covers a descriptor that is readable
  // from the outset.
  ASSERT_EQ(::write(pipe.fds[1], "y", 1), 1);
  ready = runOn(*loop, waitReadable(pipe.fds[0], Clock::now() + 30s));
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(ready.value & EPOLLIN);
}

TEST(WaitForFdTest, MovesBetweenLoops) {
  std::unique_ptr<EventLoop> first = newLoop("fdwait-a");
  std::unique_ptr<EventLoop> second = newLoop("fdwait-b");
  Pipe pipe;
  ASSERT_EQ(::write(pipe.fds[1], "z", 1), 1);
  // The byte is never read, so the pipe stays readable for all three waits. Returning to `first`
  // covers a loop that has already waited on this descriptor before another loop did.
  for (EventLoop* loop : {first.get(), second.get(), first.get()}) {
    base::Result<uint32_t> ready = runOn(*loop, waitReadable(pipe.fds[0], Clock::now() + 30s));
    ASSERT_TRUE(ready.ok()) << ready.error.text();
    EXPECT_TRUE(ready.value & EPOLLIN);
  }
}

Async<base::Error> sleepBriefly() { co_return co_await SleepUntil(Clock::now() + 20ms); }

// A wait that ended with readiness leaves its registration, disabled, in the loop's set: more
// data reports nothing to the frame that is gone, the next wait re-arms it, and a descriptor
// closed and its number reused is registered afresh.
TEST(WaitForFdTest, AFiredRegistrationStaysSilentAndIsReArmed) {
  std::unique_ptr<EventLoop> loop = newLoop("fdwait-rearm");
  for (int round = 0; round < 2; ++round) {
    Pipe pipe;
    for (const char* byte : {"a", "b"}) {
      ASSERT_EQ(::write(pipe.fds[1], byte, 1), 1);
      base::Result<uint32_t> ready = runOn(*loop, waitReadable(pipe.fds[0], Clock::now() + 30s));
      ASSERT_TRUE(ready.ok()) << ready.error.text();
      EXPECT_TRUE(ready.value & EPOLLIN);
      ASSERT_EQ(::write(pipe.fds[1], "c", 1), 1);
      EXPECT_TRUE(runOn(*loop, sleepBriefly()).ok());
    }
  }
}

Async<base::Result<std::string>> awaitCompletion(std::shared_ptr<Completion<std::string>> done) {
  co_return co_await done->Wait();
}

TEST(CompletionTest, CompletedFromAnotherThreadOrGivenUpAtTheDeadline) {
  std::unique_ptr<EventLoop> loop = newLoop("completion");

  auto done = std::make_shared<Completion<std::string>>();
  std::thread completer([done] {
    std::this_thread::sleep_for(5ms);
    std::string value = "hello";
    // Complete takes its argument by reference and moves from it on success. The second call is
    // refused and must leave `again` intact, so that a completer can keep what it could not
    // deliver.
    EXPECT_TRUE(done->Complete(value));
    std::string again = "again";
    EXPECT_FALSE(done->Complete(again));
    EXPECT_EQ(again, "again");
  });
  base::Result<std::string> got = runOn(*loop, awaitCompletion(done));
  completer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, "hello");

  // Completed before anyone waits: the coroutine finds the value and goes on without suspending.
  auto early = std::make_shared<Completion<std::string>>();
  std::string value = "before";
  ASSERT_TRUE(early->Complete(value));
  got = runOn(*loop, awaitCompletion(early));
  EXPECT_EQ(got.value, "before");

  auto late = std::make_shared<Completion<std::string>>();
  // Nobody completes this one, so the deadline abandons the wait and the later Complete is
  // refused.
  got = runOn(*loop, awaitCompletion(late), Clock::now() + 10ms);
  EXPECT_TRUE(got.error.Is(base::ErrDeadlineExceeded));
  std::string refused = "late";
  EXPECT_FALSE(late->Complete(refused));
  EXPECT_EQ(refused, "late");
}

// Counts live instances, to show that frames destroyed by a stopping loop take their state.
struct Tracked {
  explicit Tracked(std::atomic<int>& live) : live(&live) { ++live; }
  // A move hands the count over instead of adding to it: the source's pointer becomes null and its
  // destructor subtracts nothing. One Tracked moved twice on its way into a frame still counts as
  // 1.
  Tracked(Tracked&& other) noexcept : live(std::exchange(other.live, nullptr)) {}
  ~Tracked() {
    if (live != nullptr) --*live;
  }
  std::atomic<int>* live;
};

Async<void> waitForever(Tracked held, int fd, std::shared_ptr<Completion<std::string>> done) {
  // Moved into a local so that the count also depends on the frame's locals being destroyed, not
  // just its parameters.
  Tracked inner = std::move(held);
  (void)co_await WaitForFd(fd, EPOLLIN, base::kNoDeadline);
  (void)co_await done->Wait();
  (void)co_await SleepUntil(base::kNoDeadline);
}

Async<void> sleepForever(Tracked held) {
  Tracked inner = std::move(held);
  (void)co_await SleepUntil(Clock::now() + 3600s);
}

TEST(AsyncTest, AStoppingLoopDestroysSuspendedCoroutines) {
  std::atomic<int> live{0};
  std::atomic<int> finished{0};
  Pipe pipe;
  Pipe silent;
  auto done = std::make_shared<Completion<std::string>>();
  auto never = std::make_shared<Completion<std::string>>();
  {
    std::unique_ptr<EventLoop> loop = newLoop("async-stop");
    // Each of the four coroutines holds one count, and its callback would raise `finished` if it
    // ever ran to its end.
    Spawn(*loop, waitForever(Tracked(live), pipe.fds[0], done), [&] { ++finished; });
    Spawn(*loop, sleepForever(Tracked(live)), [&] { ++finished; });
    Spawn(
        *loop,
        [](std::shared_ptr<Completion<std::string>> c, Tracked t) -> Async<void> {
          Tracked inner = std::move(t);
          (void)co_await c->Wait();
        }(never, Tracked(live)),
        [&] { ++finished; });
    // The first gets past its descriptor wait and suspends on the completion; another waits
    // on the descriptor when the loop stops.
    Spawn(
        *loop,
        [](int fd, Tracked t) -> Async<void> {
          Tracked inner = std::move(t);
          (void)co_await WaitForFd(fd, EPOLLIN, base::kNoDeadline);
        }(silent.fds[0], Tracked(live)),
        [&] { ++finished; });
    // Lets the first coroutine past its descriptor wait; the pause gives it time to suspend on
    // `done`.
    ASSERT_EQ(::write(pipe.fds[1], "w", 1), 1);
    std::this_thread::sleep_for(20ms);
    std::string value = "kept";
    (void)done->Complete(value);  // delivered or not, it must not leak
    // Time for the posted resumption to run, after which the first coroutine goes on to its
    // endless sleep.
    std::this_thread::sleep_for(5ms);
    // Joins the loop's thread and then destroys the suspended frames on this thread, so the counts
    // below are final.
    loop.reset();
  }
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(finished.load(), 0);
  std::string refused = "gone";
  // Destroying the waiting frame marked the completion abandoned, so Complete returns before it
  // would need the loop, which is gone.
  EXPECT_FALSE(never->Complete(refused));
}

}  // namespace
}  // namespace tarvel::runtime
