// Cost of one entry on the logging hot path.
//
// Run: build/bin/merchant_pkg_log_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "merchant/pkg/log/log.h"
#include "merchant/pkg/log/rotating_file.h"

namespace merchant::log {
namespace {

const base::Error kErr = base::Error::New("sql: no rows in result set");

// Entries go through a writer of /dev/null, as they go through standard output's.
tarvel::runtime::LineWriter& DevNullWriter() {
  static const int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static tarvel::runtime::LineWriter writer(dev_null);
  return writer;
}

Logger::Options DevNullOptions() {
  Logger::Options options;
  options.encoder = initEncoderConfig();
  options.out = std::make_shared<FdSink>(DevNullWriter(), "/dev/null");
  options.error_output =
      std::make_shared<FdSink>(tarvel::runtime::DescriptorWriter(STDERR_FILENO), "/dev/stderr");
  options.level = std::make_shared<AtomicLevel>();
  return options;
}

void BM_EncodeEntry(benchmark::State& state) {
  const Field fields[] = {{"error", kErr}, {"param", "user_name:\"ann\" "}, {"seq", 42}};
  const Entry entry{Level::kError, Clock::now(), "GetMchInfo failed", nullptr};
  std::string line;
  for (auto _ : state) {
    line.clear();
    EncodeEntry(initEncoderConfig(), entry, fields, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_EncodeEntry);

// File-mode settings (no caller, no thinning) on /dev/null, from 1 to 8 threads at once. The CPU
// time is the process's, the writer's thread included; "dropped" counts the entries that did
// not fit the writer's queue.
void BM_LoggerWrite(benchmark::State& state) {
  static Logger* logger = nullptr;
  static std::unique_ptr<Logger> owner;
  static uint64_t dropped_before = 0;
  if (state.thread_index() == 0) {
    owner = std::make_unique<Logger>(DevNullOptions());
    logger = owner.get();
    dropped_before = DevNullWriter().Dropped();
  }
  const Caller here = Caller::Here();
  for (auto _ : state) {
    const Field fields[] = {{"error", kErr}, {"seq", 42}};
    logger->Write(Level::kError, "GetMchInfo failed", here, fields);
  }
  if (state.thread_index() == 0) {
    (void)DevNullWriter().Flush(std::chrono::seconds(10));
    state.counters["dropped"] = static_cast<double>(DevNullWriter().Dropped() - dropped_before);
  }
}
BENCHMARK(BM_LoggerWrite)->ThreadRange(1, 8)->UseRealTime()->MeasureProcessCPUTime();

// Standard-output-mode settings: caller and thinning, one message repeated so most entries are
// dropped by the thinning, from 1 to 8 threads at once.
void BM_LoggerThinnedRepeats(benchmark::State& state) {
  static Logger* logger = nullptr;
  static std::unique_ptr<Logger> owner;
  if (state.thread_index() == 0) {
    Logger::Options options = DevNullOptions();
    options.add_caller = true;
    options.sampling = Sampler::Options{};
    owner = std::make_unique<Logger>(options);
    logger = owner.get();
  }
  const Caller here = Caller::Here();
  for (auto _ : state) logger->Write(Level::kError, "same failure", here, {});
}
BENCHMARK(BM_LoggerThinnedRepeats)->ThreadRange(1, 8)->UseRealTime();

// Entries of about 200 bytes into a rotating file of 16 MB with compression of rotated files.
void BM_RotatingFileWrite(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "mchlog-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    RotatingFile::Options options;
    options.filename = std::filesystem::path(dir) / "bench.log";
    options.max_size = 16 << 20;
    RotatingFile file(options);
    const std::string entry(199, 'x');
    const std::string line = entry + "\n";
    for (auto _ : state) {
      if (base::Error err = file.Write(line)) state.SkipWithError(err.text().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RotatingFileWrite);

}  // namespace
}  // namespace merchant::log

BENCHMARK_MAIN();
