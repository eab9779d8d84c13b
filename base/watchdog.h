#pragma once

// For tests of code that must never block: the test ends, and fails, rather than hang.

#include <chrono>
#include <future>
#include <thread>

namespace base {

// Runs `body` on a thread of its own and gives it `limit` to return. Returns whether it did.
// When it did not, calls `unblock`, which must make `body` return (by closing the pipe it is
// stuck on, for example), and joins the thread.
template <typename Body, typename Unblock>
bool EndsWithin(std::chrono::milliseconds limit, Body body, Unblock unblock) {
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  std::thread thread([&] {
    body();
    ended.set_value();
  });
  const bool in_time = ended_future.wait_for(limit) == std::future_status::ready;
  if (!in_time) unblock();
  thread.join();
  return in_time;
}

}  // namespace base
