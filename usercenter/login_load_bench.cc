// Login against the substitute user centre at a number of closed-loop callers, the blocking way
// (one thread per caller, Client::Login) against the loop way (every caller a coroutine on one
// event loop, Client::LoginOnLoop), in one run. The centre runs in this process on threads of
// its own; the CPU per login counted is the callers' only (their threads, or the loop's).
//
// Usage: usercenter_login_load [--callers N] [--seconds S]

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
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

Figures onLoop(const Client& client, int callers, Clock::time_point until) {
  auto loop = tarvel::runtime::EventLoop::Start("login-load");
  if (!loop.ok()) return {};
  Figures figures;
  int running = callers;
  std::promise<void> done;
  const auto started = Clock::now();
  double cpu_before = 0;
  loop.value->Post([&] {
    cpu_before = threadCpuSeconds();
    for (int i = 0; i < callers; ++i) {
      tarvel::runtime::Spawn(*loop.value, caller(client, until, figures), [&] {
        if (--running == 0) done.set_value();
      });
    }
  });
  done.get_future().wait();
  figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::promise<double> cpu;
  loop.value->Post([&] { cpu.set_value(threadCpuSeconds() - cpu_before); });
  figures.cpu_seconds = cpu.get_future().get();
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
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--callers") == 0) callers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  auto centre = usercenter::testing_support::StartUserCentre();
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
  usercenter::Figures loop = usercenter::onLoop(client, callers, usercenter::Clock::now() + span);
  usercenter::print("blocking", blocking, blocking);
  usercenter::print("on a loop", loop, blocking);
  return 0;
}
