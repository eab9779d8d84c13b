/*
 * Reads a service's metrics page twice over HTTP and prints what changed in between. RunStats
 * parses the flags, picks the address, scrapes, sleeps, scrapes again and hands both readings to
 * FormatStats, which builds the whole table as one string. Totals and gauges come from the second
 * reading; the first serves to be subtracted, for the call rate and the recent latencies. A
 * failure on the way returns an exit status before any table is printed.
 */
#include "tools/mchctl/stats.h"

#include <fmt/format.h>

#include <set>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "tarvel/util/local_ipv4.h"
#include "tools/mchctl/options.h"

namespace mchctl {
namespace {

using tarvel::metrics::HistogramFromSamples;
using tarvel::metrics::HistogramSnapshot;
using tarvel::metrics::Sample;
using tarvel::metrics::SampleValue;
using Labels = std::map<std::string, std::string>;

// A format string: usage() fills the {} with kDefaultMetricsPort, so a literal brace added here
// would have to be doubled.
constexpr char kStatsUsage[] =
    "usage: mchctl stats [--metrics HOST:PORT] [--interval D]\n"
    "  --metrics  the service's metrics_addr; default: this host's first non-loopback IPv4\n"
    "             address, port {}\n"
    "  --interval time between the two readings; default: 1s\n";

// The (first, second) label values of the samples named `name`, in order.
std::set<std::pair<std::string, std::string>> labelPairs(const std::vector<Sample>& samples,
                                                         const std::string& name,
                                                         const std::string& first,
                                                         const std::string& second) {
  // The set folds the samples of one method, which differ in their result label, into one pair and
  // sorts the rows.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const Sample& sample : samples) {
    if (sample.name != name) continue;
    auto a = sample.labels.find(first);
    auto b = sample.labels.find(second);
    if (a != sample.labels.end() && b != sample.labels.end()) pairs.emplace(a->second, b->second);
  }
  return pairs;
}

std::string millis(double seconds) { return fmt::format("{:.2f}", seconds * 1e3); }

// Fails on a transport error, on a status other than 200 and on a body that does not parse; each
// reaches the caller as an Error.
base::Result<std::vector<Sample>> scrape(base::HttpClient& http, const std::string& url) {
  auto response = http.Get(url, std::chrono::seconds(5));
  if (!response.ok()) return response.error;
  if (response.value.status != 200) {
    return base::Error::Format("GET {}: {}", url, response.value.status_text);
  }
  return tarvel::metrics::ParseExposition(response.value.body);
}

}  // namespace

std::string FormatStats(const std::vector<Sample>& before, const std::vector<Sample>& after,
                        double seconds) {
  std::string out = fmt::format("{:<28} {:>9} {:>9} {:>7} {:>9} {:>9}\n", "method", "calls/s",
                                "calls", "errors", "p50 ms", "p99 ms");
  const std::string calls = "tarvel_server_calls_total";
  const std::string durations = "tarvel_server_call_duration_seconds";
  // Rows come from the later reading, so a method first called between the two readings is listed
  // as well.
  for (const auto& [service, method] : labelPairs(after, calls, "service", "method")) {
    auto count = [&](const std::vector<Sample>& samples, const char* result) {
      return SampleValue(samples, calls,
                         {{"service", service}, {"method", method}, {"result", result}});
    };
    const auto all = [&](const std::vector<Sample>& samples) {
      double sum = 0;
      // These results make up the total. A result missing from this list would be left out of both
      // the calls and the errors columns.
      for (const char* result : {"ok", "error", "deadline", "overloaded"}) {
        sum += count(samples, result);
      }
      return sum;
    };
    const double total = all(after);
    const double earlier = all(before);
    const Labels labels{{"service", service}, {"method", method}};
    const HistogramSnapshot life = HistogramFromSamples(after, durations, labels);
    // Both histograms count since the start of the service, so the difference holds just the
    // observations made between the readings.
    const HistogramSnapshot recent = life.Minus(HistogramFromSamples(before, durations, labels));
    // Without new observations the quantiles fall back to those since start.
    const HistogramSnapshot& shown = recent.Count() > 0 ? recent : life;
    out += fmt::format("{:<28} {:>9.1f} {:>9} {:>7} {:>9} {:>9}\n", service + "." + method,
                       (total - earlier) / seconds, total, total - count(after, "ok"),
                       millis(shown.Quantile(0.5)), millis(shown.Quantile(0.99)));
  }
  out += fmt::format("connections {}, calls in flight {}, frames refused {}\n",
                     SampleValue(after, "tarvel_server_connections"),
                     SampleValue(after, "tarvel_server_calls_in_flight"), [&] {
                       double refused = 0;
                       // Adds up the samples of this name whatever their labels.
                       for (const Sample& s : after) {
                         if (s.name == "tarvel_server_frames_refused_total") refused += s.value;
                       }
                       return refused;
                     }());
  const std::string pool = "merchant_db_pool_connections";
  // A pool has one sample per state, so the set keeps a database from being printed twice.
  std::set<std::string> databases;
  for (const Sample& s : after) {
    // count comes first because at() throws when the label is absent.
    if (s.name == pool && s.labels.count("db") != 0) databases.insert(s.labels.at("db"));
  }
  for (const std::string& db : databases) {
    // Taken from the later reading alone, so this p99 covers the time since start, unlike the
    // method rows.
    const HistogramSnapshot queries =
        HistogramFromSamples(after, "merchant_db_query_duration_seconds", {{"db", db}});
    out += fmt::format("pool {}: in use {}, idle {}, waits {}, query p99 {} ms\n", db,
                       SampleValue(after, pool, {{"db", db}, {"state", "in_use"}}),
                       SampleValue(after, pool, {{"db", db}, {"state", "idle"}}),
                       SampleValue(after, "merchant_db_pool_waits_total", {{"db", db}}),
                       millis(queries.Quantile(0.99)));
  }
  return out;
}

int RunStats(const std::vector<std::string>& args) {
  // Returns the status 2 so that callers can report and leave in one statement.
  const auto usage = [](const std::string& text) {
    fmt::print(stderr, "mchctl: {}\n", text);
    fmt::print(stderr, kStatsUsage, kDefaultMetricsPort);
    return 2;
  };
  std::string addr;
  std::chrono::milliseconds interval{1000};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    // Runs before the flag's name is checked, so an unknown flag as the last word is reported as
    // lacking a value.
    if (base::Error err = TakeFlagValue(args, i, flag, value)) return usage(err.text());
    if (flag == "--metrics") {
      addr = value;
    } else if (flag == "--interval") {
      // ParseDuration refuses anything under 1ms, which keeps the elapsed time used as a divisor
      // above zero.
      auto parsed = ParseDuration(value);
      if (!parsed.ok()) return usage(parsed.error.text());
      interval = parsed.value;
    } else {
      return usage(fmt::format("unknown flag {}", flag));
    }
  }
  if (addr.empty()) {
    const std::string ip = tarvel::util::GetLocalIPv4();
    if (ip.empty()) {
      fmt::print(stderr, "no non-loopback IPv4 address on this host; give --metrics\n");
      return 1;
    }
    addr = fmt::format("{}:{}", ip, kDefaultMetricsPort);
  }
  const std::string url = fmt::format("http://{}/metrics", addr);
  base::HttpClient http;
  auto before = scrape(http, url);
  if (!before.ok()) {
    fmt::print(stderr, "{}\n", before.error.text());
    return 1;
  }
  // A steady clock, so that setting the system time during the sleep does not distort the rates.
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(interval);
  auto after = scrape(http, url);
  if (!after.ok()) {
    fmt::print(stderr, "{}\n", after.error.text());
    return 1;
  }
  // Measured rather than taken from `interval`, since the sleep may overrun and the second scrape
  // takes time too.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  fmt::print("{}", FormatStats(before.value, after.value, elapsed.count()));
  return 0;
}

}  // namespace mchctl
