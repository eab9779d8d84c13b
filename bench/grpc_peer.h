#pragma once

// What the gRPC peer's server and load generator share: the settings that make gRPC fast, and
// reading a PEM file whole.

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// gRPC's tuning for throughput rather than latency at low load, and its minimal filter stack
// (no census, load reporting or other optional filters), as its qps benchmarks configure them.
inline constexpr const char* kOptimizationTarget = "throughput";

// Debian builds Abseil with its debug checks, so every absl::Mutex that gRPC locks also walks
// a lock-order graph to detect deadlocks; a release build of gRPC runs without that. Call
// before gRPC starts.
inline void TurnOffMutexDeadlockDetection() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

inline void TuneForThroughput(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_OPTIMIZATION_TARGET, std::string(kOptimizationTarget));
  builder.AddChannelArgument(GRPC_ARG_MINIMAL_STACK, 1);
}

inline void TuneForThroughput(grpc::ChannelArguments& args) {
  args.SetString(GRPC_ARG_OPTIMIZATION_TARGET, kOptimizationTarget);
  args.SetInt(GRPC_ARG_MINIMAL_STACK, 1);
}

// The whole content of `path` into `out`; false when the file cannot be read.
inline bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  out = content.str();
  return !file.bad();
}

}  // namespace bench
