// soak_load: a long closed-loop run of mixed merchant calls against a running mchsrv, watching
// the server's resident memory, threads and descriptors (scripts/bench-soak).
//
//   soak_load --addr HOST:PORT --server-pid P [--callers N] [--connections C] [--duration S]
//             [--sample S] [--settle S] [--max-growth M] [--thread-slack T] [--fd-slack F]
//             [--changes FILE]
//
// N callers (default 64) over C connections (default 16) keep calling for S seconds (default
// 600). Each call takes the next request of a fixed mix: the four lookups with found and
// missing rows, Login with a right and a wrong password and with a valid and an unknown token,
// and requests that fail (empty required fields, an unknown method), about one call in six
// failing. Every request has a known outcome, success or failure; an outcome that differs, or a
// lost connection, counts as unexpected.
//
// The server is read every second. Every --sample seconds (default 60) one line: the calls of
// that interval, their rate and share of failures, the server's CPU time per call, its VmRSS,
// the range of its thread and descriptor counts over the interval, and the number of
// configuration changes published so far (the line count of FILE, which the caller appends
// to). At the end, the growth of RSS per million calls after the first --settle seconds
// (default 60, or half the duration when that is shorter), as the least-squares slope of the
// sampled RSS over the calls.
//
// Exit status 1 when the growth exceeds M MiB per million calls (default 1); when the threads
// or the descriptors rise, that is when after the settling time the lowest or the highest
// reading of the later half exceeds that of the earlier half by more than T (default 8) or F
// (default 16); or when any outcome was unexpected. 2 on bad flags.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_stats.h"
#include "merchant/api/pb/api.pb.h"
#include "tarvel/client/client.h"

namespace {

constexpr std::string_view kService = "merchant";
// A user of the user centre's sample seed.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "alice-local-pass";

struct Flags {
  std::string addr;
  pid_t server_pid = 0;
  int callers = 64;
  int connections = 16;
  double duration = 600;
  double sample = 60;
  double settle = -1;  // < 0: 60 s, or half the duration when that is shorter
  double max_growth_mib = 1;
  int thread_slack = 8;
  int fd_slack = 16;
  std::string changes_file;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: soak_load --addr HOST:PORT --server-pid P [--callers N] [--connections C "
               "dividing N] [--duration S] [--sample S] [--settle S] [--max-growth MIB] "
               "[--thread-slack T] [--fd-slack F] [--changes FILE]\n");
  std::exit(2);
}

Flags parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (flag == "--addr")
      f.addr = value;
    else if (flag == "--server-pid")
      f.server_pid = static_cast<pid_t>(std::atoi(value));
    else if (flag == "--callers")
      f.callers = std::atoi(value);
    else if (flag == "--connections")
      f.connections = std::atoi(value);
    else if (flag == "--duration")
      f.duration = std::atof(value);
    else if (flag == "--sample")
      f.sample = std::atof(value);
    else if (flag == "--settle")
      f.settle = std::atof(value);
    else if (flag == "--max-growth")
      f.max_growth_mib = std::atof(value);
    else if (flag == "--thread-slack")
      f.thread_slack = std::atoi(value);
    else if (flag == "--fd-slack")
      f.fd_slack = std::atoi(value);
    else if (flag == "--changes")
      f.changes_file = value;
    else
      usage();
  }
  if (f.addr.empty() || f.server_pid <= 0 || f.callers <= 0 || f.connections <= 0 ||
      f.callers % f.connections != 0 || f.sample <= 0 || f.duration < f.sample) {
    usage();
  }
  if (f.settle < 0) f.settle = std::min(60.0, f.duration / 2);
  return f;
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "soak_load: %s\n", text.c_str());
  std::exit(1);
}

// Logs the sample user in through the service and returns the token it was given.
std::string issueToken(tarvel::client::Client& client) {
  pb::ArgLogin login;
  login.set_user_name(kUser);
  login.set_pass_word(kPassword);
  pb::UserInfo user;
  if (base::Error err = client.Call(kService, "Login", login, &user)) fail(err.text());
  if (user.token().empty()) fail("Login answered no token");
  return user.token();
}

// One request of the mix and whether the service is to answer it with success.
struct Request {
  std::string method;
  std::string body;
  bool succeeds;
};

// The mix, about one call in six failing. Each successful lookup comes ten times, a login with
// `token` (issued by an earlier login) six times and each failing request twice. A password
// login comes once, about one call in a hundred: each makes the user centre issue a new token,
// and the service keeps the user under it in its token cache until the next "uc_cfg" change.
std::vector<Request> mix(const std::string& token) {
  std::vector<Request> r;
  auto add = [&r](std::string method, const google::protobuf::Message& arg, bool succeeds,
                  int times) {
    for (int i = 0; i < times; ++i) r.push_back({method, arg.SerializeAsString(), succeeds});
  };
  auto found = [&add](std::string method, const google::protobuf::Message& arg) {
    add(std::move(method), arg, true, 10);
  };
  auto fails = [&add](std::string method, const google::protobuf::Message& arg) {
    add(std::move(method), arg, false, 2);
  };
  pb::ArgMch mch;
  pb::ArgSectionMch section;
  pb::ArgAppList apps;
  pb::ArgChannelList channels;
  pb::ArgLogin login;
  mch.set_name("acme");
  found("GetMchInfo", mch);
  mch.set_name("O'Hare Foods");
  found("GetMchInfo", mch);
  mch.set_name("no-such-merchant");  // "sql: no rows in result set", and a log entry
  fails("GetMchInfo", mch);
  fails("GetMchInfo", pb::ArgMch());
  section.set_section_name("sales");
  found("GetUserMch", section);
  section.set_section_name("no-such-section");  // an empty reply
  found("GetUserMch", section);
  fails("GetUserMch", pb::ArgSectionMch());
  apps.set_mch_id("1");
  found("GetAppList", apps);
  apps.set_channel_id("ch_a");
  found("GetAppList", apps);
  fails("GetAppList", pb::ArgAppList());
  channels.set_mch_id("1");
  found("GetChannelList", channels);
  channels.set_app_id("game1");
  channels.set_type(pb::APP);
  found("GetChannelList", channels);
  fails("GetChannelList", pb::ArgChannelList());
  login.set_user_name(kUser);
  login.set_pass_word(kPassword);
  add("Login", login, true, 1);
  login.set_pass_word("wrong-pass");
  fails("Login", login);
  pb::ArgLogin by_token;
  by_token.set_token(token);
  add("Login", by_token, true, 6);
  by_token.set_token("0123456789abcdef0123456789abcdef");  // well formed, never issued
  fails("Login", by_token);
  fails("Login", pb::ArgLogin());  // refused before any request
  fails("NoSuchMethod", mch);
  return r;
}

struct Counters {
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};  // expected ones
  std::atomic<long> unexpected{0};
  std::atomic<long> outstanding{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<std::string> first_unexpected;  // GUARDED_BY(mutex); a few, for the report
};

struct Lane {
  std::unique_ptr<tarvel::client::Client> client;
  std::atomic<size_t> next{0};  // the main thread starts the first calls, the reader the rest
};

struct Soak {
  explicit Soak(const std::string& token) : requests(mix(token)) {}
  const std::vector<Request> requests;
  Counters counters;
};

void noteUnexpected(Soak& soak, std::string text) {
  soak.counters.unexpected.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(soak.counters.mutex);
  if (soak.counters.first_unexpected.size() < 5) {
    soak.counters.first_unexpected.push_back(std::move(text));
  }
}

// Sends the lane's next request; its answer starts the one after, until the soak stops. A lost
// connection ends the chain.
void startCall(Soak& soak, Lane& lane) {
  const Request& req =
      soak.requests[lane.next.fetch_add(1, std::memory_order_relaxed) % soak.requests.size()];
  tarvel::MessagePtr message = tarvel::GetMessage();
  message->SetService(kService);
  message->SetMethod(req.method);
  message->Data = req.body;
  soak.counters.outstanding.fetch_add(1);
  lane.client->Go(std::move(message), [&soak, &lane, &req](base::Result<tarvel::MessagePtr> reply) {
    Counters& c = soak.counters;
    bool go_on = reply.ok();
    if (!reply.ok()) {
      noteUnexpected(soak, req.method + ": " + reply.error.text());
    } else {
      const bool ok = reply.value->GetStatus() == tarvel::StatusOK;
      c.calls.fetch_add(1, std::memory_order_relaxed);
      if (!ok) c.failures.fetch_add(1, std::memory_order_relaxed);
      if (ok != req.succeeds) {
        noteUnexpected(soak, req.method + (ok ? ": succeeded" : ": " + reply.value->GetError()));
      }
      tarvel::PutMessage(std::move(reply.value));
    }
    if (go_on && !c.stopping.load(std::memory_order_relaxed)) startCall(soak, lane);
    c.outstanding.fetch_sub(1, std::memory_order_release);
  });
}

// What the server looked like at one moment.
struct Sample {
  double seconds = 0;
  long calls = 0;
  long failures = 0;
  double cpu_seconds = 0;
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
  long changes = 0;
};

long statusField(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

long openDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

long lineCount(const std::string& path) {
  if (path.empty()) return 0;
  std::ifstream file(path);
  return std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n');
}

Sample takeSample(const Flags& flags, const Soak& soak, double seconds) {
  Sample s;
  s.seconds = seconds;
  s.calls = soak.counters.calls.load();
  s.failures = soak.counters.failures.load();
  s.cpu_seconds = bench::ProcessCpuSeconds(flags.server_pid);
  s.rss_kib = statusField(flags.server_pid, "VmRSS:");
  s.threads = statusField(flags.server_pid, "Threads:");
  s.fds = openDescriptors(flags.server_pid);
  s.changes = lineCount(flags.changes_file);
  return s;
}

// The lowest and highest of a count over a stretch of readings.
struct Range {
  long low = 0;
  long high = 0;
};

Range rangeOf(const std::vector<Sample>& readings, size_t from, size_t to, long Sample::*count) {
  Range r{readings[from].*count, readings[from].*count};
  for (size_t i = from; i < to; ++i) {
    r.low = std::min(r.low, readings[i].*count);
    r.high = std::max(r.high, readings[i].*count);
  }
  return r;
}

// One table line: the interval since `previous`, and the thread and descriptor counts of the
// readings taken in it.
void printSample(const Sample& s, const Sample& previous, Range threads, Range fds) {
  const long calls = s.calls - previous.calls;
  const double seconds = s.seconds - previous.seconds;
  const double cpu_us = calls > 0 ? (s.cpu_seconds - previous.cpu_seconds) * 1e6 / calls : 0;
  std::printf("%6.0f %10ld %8.0f %6.1f %7.1f %8.1f %7ld-%-4ld %5ld-%-5ld %7ld\n", s.seconds, calls,
              seconds > 0 ? calls / seconds : 0.0,
              calls > 0 ? 100.0 * (s.failures - previous.failures) / calls : 0.0, cpu_us,
              s.rss_kib / 1024.0, threads.low, threads.high, fds.low, fds.high, s.changes);
  std::fflush(stdout);
}

// Least-squares slope of RSS (MiB) over calls (millions).
double growthMibPerMillion(const std::vector<Sample>& samples) {
  const double n = static_cast<double>(samples.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Sample& s : samples) {
    const double x = s.calls / 1e6, y = s.rss_kib / 1024.0;
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

// Whether a count rises over the readings from `from` on: the lowest or the highest reading of
// the later half exceeds that of the earlier half by more than `slack`. A count that only
// swings with the load stays within its range; one that leaks lifts both ends.
bool rises(const std::vector<Sample>& readings, size_t from, long Sample::*count, long slack,
           Range& early, Range& late) {
  const size_t middle = from + (readings.size() - from) / 2;
  early = rangeOf(readings, from, middle, count);
  late = rangeOf(readings, middle, readings.size(), count);
  return late.low - early.low > slack || late.high - early.high > slack;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const Flags flags = parseFlags(argc, argv);
  std::vector<Lane> lanes(static_cast<size_t>(flags.connections));
  for (Lane& lane : lanes) {
    auto client = tarvel::client::Client::Dial(flags.addr);
    if (!client.ok()) fail(client.error.text());
    lane.client = std::move(client.value);
  }
  Soak soak(issueToken(*lanes.front().client));

  std::printf("%6s %10s %8s %6s %7s %8s %12s %11s %7s\n", "sec", "calls", "calls/s", "fail%",
              "cpu-us", "RSS-MiB", "threads", "fds", "changes");
  const Clock::time_point start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  // A reading every second; every --sample seconds one of them becomes a table line.
  std::vector<Sample> readings{takeSample(flags, soak, 0)};
  std::vector<Sample> samples = readings;
  size_t interval_start = 0;  // the first reading of the current interval
  const int inflight = flags.callers / flags.connections;
  for (Lane& lane : lanes) {
    for (int i = 0; i < inflight; ++i) startCall(soak, lane);
  }
  const double period = std::min(1.0, flags.sample);
  for (long tick = 1; tick * period <= flags.duration + 1e-9; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(tick * period)));
    readings.push_back(takeSample(flags, soak, elapsed()));
    if (readings.back().seconds + period / 2 < samples.back().seconds + flags.sample) continue;
    printSample(readings.back(), samples.back(),
                rangeOf(readings, interval_start, readings.size(), &Sample::threads),
                rangeOf(readings, interval_start, readings.size(), &Sample::fds));
    samples.push_back(readings.back());
    interval_start = readings.size();
  }
  soak.counters.stopping.store(true);
  // Logins may wait for the user centre; their time limit is 30 s.
  for (int i = 0; i < 400 && soak.counters.outstanding.load(std::memory_order_acquire) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  lanes.clear();

  std::vector<Sample> settled;
  for (const Sample& s : samples) {
    if (s.seconds >= flags.settle - 1e-9 && s.seconds > 0) settled.push_back(s);
  }
  size_t settled_reading = 0;
  while (settled_reading < readings.size() &&
         readings[settled_reading].seconds < flags.settle - 1e-9) {
    ++settled_reading;
  }
  if (settled.size() < 2 || readings.size() - settled_reading < 2) {
    std::fprintf(stderr, "soak_load: fewer than two samples after the settling time\n");
    return 1;
  }
  const Sample& first = settled.front();
  const double growth = growthMibPerMillion(settled);
  const long calls = settled.back().calls - first.calls;
  const bool memory_ok = growth <= flags.max_growth_mib;
  Range threads_early, threads_late, fds_early, fds_late;
  const bool threads_ok = !rises(readings, settled_reading, &Sample::threads, flags.thread_slack,
                                 threads_early, threads_late);
  const bool fds_ok =
      !rises(readings, settled_reading, &Sample::fds, flags.fd_slack, fds_early, fds_late);
  const long unexpected = soak.counters.unexpected.load();

  std::printf(
      "after %.0f s: %.2f million calls, RSS %.1f -> %.1f MiB, growth %.3f MiB per "
      "million calls (limit %.2f): %s\n",
      first.seconds, calls / 1e6, first.rss_kib / 1024.0, settled.back().rss_kib / 1024.0, growth,
      flags.max_growth_mib, memory_ok ? "ok" : "TOO MUCH");
  std::printf(
      "threads %ld-%ld, then %ld-%ld (slack %d): %s; descriptors %ld-%ld, then %ld-%ld "
      "(slack %d): %s\n",
      threads_early.low, threads_early.high, threads_late.low, threads_late.high,
      flags.thread_slack, threads_ok ? "flat" : "RISING", fds_early.low, fds_early.high,
      fds_late.low, fds_late.high, flags.fd_slack, fds_ok ? "flat" : "RISING");
  std::printf("calls %ld, failing as expected %ld, unexpected outcomes %ld\n",
              soak.counters.calls.load(), soak.counters.failures.load(), unexpected);
  for (const std::string& text : soak.counters.first_unexpected) {
    std::printf("  unexpected: %s\n", text.c_str());
  }
  return memory_ok && threads_ok && fds_ok && unexpected == 0 ? 0 : 1;
}
