#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "base/deadline.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/event_loop.h"

// Test support for code that waits on a loop: starting work there under a deadline, and
// measuring whether the loop still answers meanwhile.
namespace db::testing {

// Runs coroutine `work` on `loop` under `deadline`; its result comes through the future.
template <typename T>
std::future<T> StartOnLoop(tarvel::runtime::EventLoop& loop, tarvel::runtime::Async<T> work,
                           base::DeadlineClock::time_point deadline) {
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> got = answer->get_future();
  const base::DeadlineScope scope(deadline);
  tarvel::runtime::Spawn(loop, std::move(work),
                         [answer](T result) { answer->set_value(std::move(result)); });
  return got;
}

// The quickest of a few round trips of an empty task through `loop`; a minute, and a test
// failure, when the loop does not answer within 5 s.
std::chrono::milliseconds LoopEcho(tarvel::runtime::EventLoop& loop);

}  // namespace db::testing
