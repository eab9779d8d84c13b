/*
 * Exercises event loops against real threads and pipes. Work enters a loop either as posted tasks
 * or as descriptor events passed to a watcher, and the tests read the results back only after a
 * promise, an atomic counter or the loop's destruction shows that the loop has got that far.
 */
#include "tarvel/runtime/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "tarvel/runtime/loop_group.h"

namespace tarvel::runtime {
namespace {

std::unique_ptr<EventLoop> startLoop() {
  base::Result<std::unique_ptr<EventLoop>> loop = EventLoop::Start("test-loop");
  EXPECT_TRUE(loop.ok()) << loop.error.text();
  return std::move(loop.value);
}

TEST(EventLoopTest, PostedTasksRunOnTheLoopThreadInOrder) {
  std::unique_ptr<EventLoop> loop = startLoop();
  EXPECT_FALSE(loop->InLoopThread());
  constexpr int kThreads = 4;
  constexpr int kTasks = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the loop thread only
  std::atomic<int> wrong_thread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        loop->Post([&, t, i] {
          if (!loop->InLoopThread()) ++wrong_thread;
          seen[t].push_back(i);
        });
        // Some tasks find the loop asleep, some awake.
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  std::promise<void> drained;
  // Posted after all posters have joined, so in-order execution puts it behind their 4 * 2000 =
  // 8000 tasks; the wait also makes reading `seen` from this thread free of a race.
  loop->Post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(wrong_thread.load(), 0);
  // Order is checked per poster; how the posters interleave is left open.
  for (const std::vector<int>& one : seen) {
    ASSERT_EQ(one.size(), size_t{kTasks});
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(one[i], i);
  }
}

TEST(EventLoopTest, WatcherHearsItsDescriptorAndStopRunsPostedTasks) {
  struct PipeWatcher : Watcher {
    void OnEvents(uint32_t events) override {
      // Edge-triggered epoll reports new arrivals, not leftover bytes, so this reads until the
      // empty non-blocking pipe returns -1.
      char byte;
      while (::read(fd, &byte, 1) == 1) got.push_back(byte);
      // Counted after the reads, so a test that sees the first wake knows "ab" is already in
      // `got`.
      if (events & EPOLLIN) ++wakes;
    }
    int fd = -1;
    std::string got;  // loop thread only
    std::atomic<int> wakes{0};
  };
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  // Declared outside the block below so that it outlives the loop, which is given its address.
  PipeWatcher watcher;
  watcher.fd = fds[0];
  std::atomic<bool> last_ran{false};
  {
    std::unique_ptr<EventLoop> loop = startLoop();
    ASSERT_TRUE(loop->Add(fds[0], EPOLLIN | EPOLLET, &watcher).ok());
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    EXPECT_TRUE(base::Eventually([&] { return watcher.wakes.load() >= 1; }));
    ASSERT_EQ(::write(fds[1], "c", 1), 1);
    EXPECT_TRUE(base::Eventually([&] { return watcher.wakes.load() >= 2; }));
    ASSERT_TRUE(loop->Remove(fds[0]).ok());
    loop->Post([&] { last_ran = true; });
  }
  EXPECT_TRUE(last_ran.load());
  EXPECT_EQ(watcher.got, "abc");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LoopGroupTest, HandsOutItsLoopsInTurn) {
  base::Result<std::unique_ptr<LoopGroup>> group = LoopGroup::Start(3, "group");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group.value->Size(), 3u);
  EventLoop* first = &group.value->Next();
  EventLoop* second = &group.value->Next();
  EXPECT_NE(first, second);
  group.value->Next();
  // With three loops, the fourth call wraps round to the first.
  EXPECT_EQ(&group.value->Next(), first);
  EXPECT_GE(AvailableCores(), 1u);
}

}  // namespace
}  // namespace tarvel::runtime
