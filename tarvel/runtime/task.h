#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tarvel::runtime {

// A unit of work for a loop or the worker pool: move-only, run once.
class Task {
 public:
  virtual ~Task() = default;
  virtual void Run() = 0;
};

using TaskPtr = std::unique_ptr<Task>;

// Adapts any move-only callable into a task.
template <typename F>
TaskPtr MakeTask(F&& function) {
  struct FunctionTask : Task {
    explicit FunctionTask(F&& f) : f(std::forward<F>(f)) {}
    void Run() override { f(); }
    std::decay_t<F> f;
  };
  return std::make_unique<FunctionTask>(std::forward<F>(function));
}

}  // namespace tarvel::runtime
