/*
 * Supplies process-level values from /proc, getrlimit and sysconf. RegisterProcessMetrics hands
 * the registry one reader function per metric, and nothing is read until an exposition calls them.
 * The readers keep no state and open their files anew on each call. Missing data becomes NaN,
 * which carries through the arithmetic to the exposed value.
 */
#include "tarvel/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tarvel::metrics {
namespace {

// The fields of /proc/self/stat after the command name, which may hold spaces and parentheses
// and so is skipped up to its last ')'. Field 3 of proc(5) is element 0.
std::vector<std::string> statFields() {
  // If the file cannot be opened, the line stays empty, no ')' is found and the result is empty.
  // For "7 (a) b) S 1" the elements are "S" and "1".
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field `n` (numbered as in proc(5)) of /proc/self/stat, NaN when missing.
double statField(size_t n) {
  const std::vector<std::string> fields = statFields();
  // Testing n < 3 first keeps the unsigned n - 3 from wrapping around.
  if (n < 3 || n - 3 >= fields.size()) return NAN;
  return std::strtod(fields[n - 3].c_str(), nullptr);
}

// Seconds since the epoch at which the system booted, from the btime line. Lines with another key
// are skipped whole, however long they are.
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = NAN;
      in >> seconds;
      return seconds;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return NAN;
}

// Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 250 + 50 ticks
// give 3 seconds.
double cpuSeconds() {
  return (statField(14) + statField(15)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The second number of statm is the resident size in pages, so 2560 pages of 4096 bytes give
// 10485760.
double residentBytes() {
  std::ifstream in("/proc/self/statm");
  double size = NAN;
  double resident = NAN;
  if (!(in >> size >> resident)) return NAN;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double openFds() {
  std::error_code ec;
  double count = 0;
  // The error_code overloads report failure without throwing. The count includes the descriptor
  // that the iteration itself holds open.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  // An error midway gives NaN rather than a partial count.
  return ec ? NAN : count;
}

// Reports the soft limit, the one the kernel enforces.
double maxFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return NAN;
  return limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur);
}

// Field 22 counts ticks from boot to process start, so the boot time is added to get an epoch
// time.
double startTime() {
  return bootTime() + statField(22) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// A second call on the same registry throws at the first name, which is already taken.
void RegisterProcessMetrics(Registry& registry) {
  registry.NewCallback("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", "counter", cpuSeconds);
  registry.NewCallback("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                       residentBytes);
  registry.NewCallback("process_open_fds", "Number of open file descriptors.", "gauge", openFds);
  registry.NewCallback("process_max_fds", "Maximum number of open file descriptors.", "gauge",
                       maxFds);
  registry.NewCallback("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", "gauge",
                       startTime);
  registry.NewCallback("process_threads", "Number of OS threads in the process.", "gauge",
                       [] { return statField(20); });
}

}  // namespace tarvel::metrics
