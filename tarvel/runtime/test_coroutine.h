#pragma once

#include <coroutine>
#include <exception>

namespace tarvel::runtime {

// For tests: a coroutine that starts at once, runs to its end on whatever thread resumes it
// and frees itself there; nobody waits for it. Test bodies report its end through their own
// means (a promise, a latch).
struct TestCoroutine {
  struct promise_type {
    TestCoroutine get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

}  // namespace tarvel::runtime
