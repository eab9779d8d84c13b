// capnp_load: the load generator of the benchmark for the Cap'n Proto peer, with the flags and
// the result line of raw_load (see load_stats.h).
//
// Cap'n Proto RPC is a stateful protocol (bootstrap, capabilities, question ids), so no
// hand-made frames: this is Cap'n Proto's own client in its leanest form, shaped like raw_load.
// Each connection has one thread with a KJ event loop of its own; the thread keeps K calls of
// echo in flight, each reply starting the next call (closed loop). A call unanswered for 5 s
// ends its chain as an error, so a stalled server cannot hang the run.

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/capnp_echo.capnp.h"
#include "bench/load_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Lane {
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  std::string failure;  // why the connection could not be used, if it could not
};

struct Chain {
  EchoService::Client& echo;
  kj::Timer& timer;
  const std::string& payload;
  Lane& lane;
  bench::LoopFlags& flags;
};

// One call, then the next, until the loop stops or a call fails.
kj::Promise<void> callChain(Chain& chain) {
  auto request = chain.echo.echoRequest();
  request.setPayload(kj::arrayPtr(reinterpret_cast<const capnp::byte*>(chain.payload.data()),
                                  chain.payload.size()));
  const Clock::time_point start = Clock::now();
  return chain.timer.timeoutAfter(5 * kj::SECONDS, request.send())
      .then(
          [&chain, start](capnp::Response<EchoService::EchoResults>&&) -> kj::Promise<void> {
            if (chain.flags.measuring.load(std::memory_order_relaxed)) {
              chain.lane.latencies_ns.push_back(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                      .count());
            }
            if (chain.flags.stopping.load(std::memory_order_relaxed)) return kj::READY_NOW;
            return callChain(chain);
          },
          [&chain](kj::Exception&&) { ++chain.lane.errors; });
}

void runLane(Lane& lane, const std::string& addr, const std::string& payload, int inflight,
             bench::LoopFlags& flags) {
  kj::Maybe<kj::Exception> failed = kj::runCatchingExceptions([&] {
    kj::AsyncIoContext io = kj::setupAsyncIo();
    kj::Own<kj::NetworkAddress> address =
        io.provider->getNetwork().parseAddress(addr).wait(io.waitScope);
    kj::Own<kj::AsyncIoStream> connection = address->connect().wait(io.waitScope);
    capnp::TwoPartyClient client(*connection);
    EchoService::Client echo = client.bootstrap().castAs<EchoService>();
    Chain chain{echo, io.provider->getTimer(), payload, lane, flags};
    kj::Vector<kj::Promise<void>> chains;
    for (int i = 0; i < inflight; ++i) chains.add(callChain(chain));
    kj::joinPromises(chains.releaseAsArray()).wait(io.waitScope);
  });
  KJ_IF_MAYBE (exception, failed) {
    lane.failure = exception->getDescription().cStr();
    ++lane.errors;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  const std::string payload(options.payload, 'x');
  std::vector<Lane> lanes(static_cast<size_t>(options.connections));
  bench::LoopFlags flags;
  std::vector<std::thread> threads;
  for (Lane& lane : lanes) {
    lane.latencies_ns.reserve(1 << 16);
    threads.emplace_back([&, lane_ptr = &lane] {
      runLane(*lane_ptr, options.addr, payload, options.inflight, flags);
    });
  }
  const bench::Window window = bench::MeasureWindow(flags, options, {options.server_pid});
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  for (size_t i = 0; i < lanes.size(); ++i) {
    threads[i].join();
    if (!lanes[i].failure.empty())
      std::fprintf(stderr, "capnp_load: %s\n", lanes[i].failure.c_str());
    latencies_ns.insert(latencies_ns.end(), lanes[i].latencies_ns.begin(),
                        lanes[i].latencies_ns.end());
    errors += lanes[i].errors;
  }
  bench::PrintResult(latencies_ns, window.seconds, window.cpu_seconds[0], errors,
                     window.own_cpu_seconds);
  return 0;
}
