// What the server's metrics hooks add to one call: the hooks a call goes through (in flight,
// counted by method and result, duration observed, bytes in and out), on 1 to 8 threads at once,
// with metrics on and off; and per call of a read that brings 16 calls run on the loop.
#include <benchmark/benchmark.h>

#include "tarvel/metrics/registry.h"
#include "tarvel/metrics/server_metrics.h"

namespace {

void BM_CallHooks(benchmark::State& state) {
  tarvel::metrics::SetEnabled(state.range(0) != 0);
  for (auto _ : state) {
    tarvel::metrics::OnBytesReceived(100);
    {
      tarvel::metrics::CallScope call;
      call.Identify("merchant", "GetMchInfo");
      call.Succeeded();
    }
    tarvel::metrics::OnBytesSent(120);
  }
}
BENCHMARK(BM_CallHooks)->ArgName("enabled")->Arg(1)->Arg(0)->ThreadRange(1, 8)->UseRealTime();

// The same hooks for the calls of one read run on the loop: a read bringing 16 calls, each
// finished before the next; the time is per call.
void BM_CallHooksOfOneRead(benchmark::State& state) {
  constexpr int kCallsPerRead = 16;
  tarvel::metrics::SetEnabled(state.range(0) != 0);
  for (auto _ : state) {
    tarvel::metrics::OnBytesReceived(100 * kCallsPerRead);
    tarvel::metrics::OnRequestsRead();
    for (int i = 0; i < kCallsPerRead; ++i) {
      tarvel::metrics::CallScope call;
      call.Identify("merchant", "GetMchInfo");
      call.Succeeded();
    }
    tarvel::metrics::OnRequestsHandled();
    tarvel::metrics::OnBytesSent(120 * kCallsPerRead);
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerRead);
}
BENCHMARK(BM_CallHooksOfOneRead)->ArgName("enabled")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
