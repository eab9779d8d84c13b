#include "tarvel/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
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

// Field `n` (numbered as in proc(5)) of `fields` from statFields, NaN when missing.
double statField(const std::vector<std::string>& fields, size_t n) {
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

double cpuSeconds(const std::vector<std::string>& stat) {
  return (statField(stat, 14) + statField(stat, 15)) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

double startTime() {
  return bootTime() + statField(statFields(), 22) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The figures read at one time, and when.
struct Figures {
  std::chrono::steady_clock::time_point taken;
  double cpu_seconds = NAN;
  double resident_bytes = NAN;
  double open_fds = NAN;
  double max_fds = NAN;
  double threads = NAN;
};

// The last figures, read again once older than `max_age`. Thread-safe.
class FigureCache {
 public:
  explicit FigureCache(std::chrono::milliseconds max_age) : max_age_(max_age) {}

  Figures Get() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!read_ || now - figures_.taken >= max_age_) {
      const std::vector<std::string> stat = statFields();
      figures_ = {now, cpuSeconds(stat), residentBytes(), openFds(), maxFds(), statField(stat, 20)};
      read_ = true;
    }
    return figures_;
  }

 private:
  const std::chrono::milliseconds max_age_;
  std::mutex mutex_;
  bool read_ = false;  // GUARDED_BY(mutex_)
  Figures figures_;    // GUARDED_BY(mutex_)
};

}  // namespace

void RegisterProcessMetrics(Registry& registry, std::chrono::milliseconds max_age) {
  auto cache = std::make_shared<FigureCache>(max_age);
  const auto figure = [cache](double Figures::*field) {
    return [cache, field] { return cache->Get().*field; };
  };
  registry.NewCallback("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", "counter",
                       figure(&Figures::cpu_seconds));
  registry.NewCallback("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                       figure(&Figures::resident_bytes));
  registry.NewCallback("process_open_fds", "Number of open file descriptors.", "gauge",
                       figure(&Figures::open_fds));
  registry.NewCallback("process_max_fds", "Maximum number of open file descriptors.", "gauge",
                       figure(&Figures::max_fds));
  // Fixed for the life of the process.
  const double start_time = startTime();
  registry.NewCallback("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", "gauge",
                       [start_time] { return start_time; });
  registry.NewCallback("process_threads", "Number of OS threads in the process.", "gauge",
                       figure(&Figures::threads));
}

}  // namespace tarvel::metrics
