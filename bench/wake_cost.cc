// wake_cost: what one thread waking another costs on this machine, the unit in which the CPU
// per call of the closed-loop benchmarks is spent.
//
//   wake_cost [--round-trips N]
//
// Two threads pass a byte back and forth over two pipes, each blocking in read until the other
// writes: every round trip is two sleeps and two wake-ups. Measured with the threads on two
// different CPUs of this process's affinity set, then both on the same CPU. Prints one line:
// the wall time and CPU time (both threads) per wake-up of each placement.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Prints the cost per wake-up of `round_trips` round trips between a thread on `cpu_a` and one
// on `cpu_b`, as the fields PLACEMENT_wall_us_per_wake and PLACEMENT_cpu_us_per_wake.
void measure(const char* placement, int cpu_a, int cpu_b, int round_trips) {
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) {
    std::perror("wake_cost: pipe");
    std::exit(1);
  }
  std::thread peer([&] {
    pinTo(cpu_b);
    char byte;
    for (int i = 0; i < round_trips; ++i) {
      if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1) std::exit(1);
    }
  });
  pinTo(cpu_a);
  char byte = 'x';
  // A few round trips first, so that both threads have run on their CPUs.
  const int warmup = round_trips / 10;
  for (int i = 0; i < warmup; ++i) {
    if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) std::exit(1);
  }
  const double cpu_start = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = warmup; i < round_trips; ++i) {
    if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) std::exit(1);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu_start;
  peer.join();
  for (int fd : {there[0], there[1], back[0], back[1]}) close(fd);
  const double wakes = 2.0 * (round_trips - warmup);
  std::printf("%s_wall_us_per_wake=%.2f %s_cpu_us_per_wake=%.2f ", placement, wall / wakes * 1e6,
              placement, cpu / wakes * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  int round_trips = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--round-trips") == 0 && i + 1 < argc) {
      round_trips = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: wake_cost [--round-trips N]\n");
      return 2;
    }
  }
  if (round_trips < 10) round_trips = 10;
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() >= 2) measure("two_cpus", cpus[0], cpus[1], round_trips);
  measure("one_cpu", cpus[0], cpus[0], round_trips);
  std::printf("\n");
  return 0;
}
