#include "merchant/pkg/db/testing/loop_probe.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace db::testing {

std::chrono::milliseconds LoopEcho(tarvel::runtime::EventLoop& loop) {
  std::chrono::milliseconds best(60'000);
  for (int i = 0; i < 5; ++i) {
    // Shared with the task, which may run after a give-up here.
    auto done = std::make_shared<std::promise<void>>();
    const auto sent = std::chrono::steady_clock::now();
    loop.Post([done] { done->set_value(); });
    if (done->get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the loop does not answer";
      return best;
    }
    best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - sent));
  }
  return best;
}

}  // namespace db::testing
