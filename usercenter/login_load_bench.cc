// Login against the substitute user centre at a number of closed-loop callers, the blocking way
// (one thread per caller, Client::Login) against the loop way (every caller a coroutine on an
// event loop, Client::LoginOnLoop; all on one loop, then spread over L loops), in one run. The centre runs in this process on threads of
// its own; the CPU per login counted is the callers' only (their threads, or the loop's).
//
// Usage: usercenter_login_load [--callers N] [--loops L] [--seconds S]

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/runtime/event_loop.h"
#include "tarvel/runtime/async.h"
#include "usercenter/client.h"
#include "usercenter/test_support.h"

namespace usercenter {
namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
  timespec spent{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
}

struct Figures {
  long logins = 0;
  long failures = 0;
  double seconds = 0;
  double cpu_seconds = 0;
};

Figures blocking(const Client& client, int callers, Clock::time_point until) {
  std::atomic<long> logins = 0, failures = 0;
  std::atomic<double> cpu = 0;
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      const double cpu_before = threadCpuSeconds();
      while (Clock::now() < until) {
        (client.Login("alice", "pa55", "10.0.0.1").ok() ? logins : failures)++;
      }
      cpu += threadCpuSeconds() - cpu_before;
    });
  }
  for (auto& thread : threads) thread.join();
  return {logins, failures, std::chrono::duration<double>(Clock::now() - started).count(), cpu};
}

tarvel::runtime::Async<void> caller(const Client& client, Clock::time_point until,
                                    Figures& figures) {
  while (Clock::now() < until) {
    base::Result<UserInfo> user = co_await client.LoginOnLoop("alice", "pa55", "10.0.0.1");
    ++(user.ok() ? figures.logins : figures.failures);
  }
}

// The callers spread over `loops` event loops, as a service's calls are over its loops.
Figures onLoops(const Client& client, int callers, size_t loops, Clock::time_point until) {
  std::vector<std::unique_ptr<tarvel::runtime::EventLoop>> running_loops;
  for (size_t i = 0; i < loops; ++i) {
    auto loop = tarvel::runtime::EventLoop::Start(fmt::format("login-load-{}", i));
    if (!loop.ok()) return {};
    running_loops.push_back(std::move(loop.value));
  }
  // Each loop's own figures, touched only on its thread.
  std::vector<Figures> per_loop(loops);
  std::vector<double> cpu_before(loops);
  std::atomic<int> running = callers;
  std::promise<void> done;
  const auto started = Clock::now();
  for (size_t i = 0; i < loops; ++i) {
    running_loops[i]->Post([&, i] { cpu_before[i] = threadCpuSeconds(); });
  }
  for (int c = 0; c < callers; ++c) {
    const size_t i = static_cast<size_t>(c) % loops;
    tarvel::runtime::Spawn(*running_loops[i], caller(client, until, per_loop[i]), [&] {
      if (--running == 0) done.set_value();
    });
  }
  done.get_future().wait();
  Figures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (size_t i = 0; i < loops; ++i) {
    std::promise<double> cpu;
    running_loops[i]->Post([&] { cpu.set_value(threadCpuSeconds() - cpu_before[i]); });
    figures.cpu_seconds += cpu.get_future().get();
    figures.logins += per_loop[i].logins;
    figures.failures += per_loop[i].failures;
  }
  return figures;
}

void print(const char* name, const Figures& f, const Figures& base) {
  const double rate = f.logins / f.seconds;
  const double cpu_us = f.cpu_seconds * 1e6 / static_cast<double>(f.logins);
  const double base_rate = base.logins / base.seconds;
  const double base_cpu = base.cpu_seconds * 1e6 / static_cast<double>(base.logins);
  fmt::print("{:<10} {:>10.0f} logins/s  {:>5.2f}x   callers' CPU {:>6.1f} us/login  {:>5.2f}x"
             "   failures {}\n",
             name, rate, rate / base_rate, cpu_us, cpu_us / base_cpu, f.failures);
}

}  // namespace
}  // namespace usercenter

int main(int argc, char** argv) {
  int callers = 16;
  size_t loops = 4;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--callers") == 0) callers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--loops") == 0) loops = std::strtoul(argv[i + 1], nullptr, 10);
  }
  // A serving thread for every caller's connection, and some to spare: with fewer, a kept-alive
  // connection that is idle for a moment holds a thread another caller's connection waits for.
  devstack::usercenter::Options options;
  options.server_threads = static_cast<size_t>(callers) * 2;
  auto centre = usercenter::testing_support::StartUserCentre(options);
  if (!centre) return 1;
  const usercenter::Client client =
      usercenter::New(centre->Url(), usercenter::testing_support::kApp,
                      usercenter::testing_support::kKey);
  const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  fmt::print("Login against the substitute user centre, {} callers, {} s each\n", callers,
             seconds);
  usercenter::Figures blocking =
      usercenter::blocking(client, callers, usercenter::Clock::now() + span);
  usercenter::Figures one_loop =
      usercenter::onLoops(client, callers, 1, usercenter::Clock::now() + span);
  usercenter::Figures many_loops =
      usercenter::onLoops(client, callers, loops, usercenter::Clock::now() + span);
  usercenter::print("blocking", blocking, blocking);
  usercenter::print("1 loop", one_loop, blocking);
  usercenter::print(fmt::format("{} loops", loops).c_str(), many_loops, blocking);
  return 0;
}
