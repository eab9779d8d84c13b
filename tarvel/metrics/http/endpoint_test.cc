#include "tarvel/metrics/http/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_count.h"

namespace tarvel::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A blocking socket connected to `addr` ("127.0.0.1:port") whose reads give up after `limit`;
// -1 when it cannot connect.
int connectTo(const std::string& addr, milliseconds limit = milliseconds(5000)) {
  std::string host;
  int port = 0;
  // An Error tests true when it holds a failure, so a malformed address returns before there is a
  // socket to close.
  if (SplitHostPort(addr, &host, &port)) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The microsecond part must stay below one million, hence the split: 1500 ms becomes 1 s and
  // 500000 us.
  const timeval wait{limit.count() / 1000, static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE would end the test process.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed: what it answered is still to be read
    bytes.remove_prefix(n);
  }
}

// What the server sends until it closes the connection or the read limit passes.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  // read gives 0 when the server closed and -1 on a timeout or reset; either ends the loop and
  // keeps what came before.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

// Sends `bytes` on a new connection and returns all the server answers before it closes.
std::string roundTrip(const std::string& addr, std::string_view bytes) {
  const int fd = connectTo(addr);
  // Returned as if it were an answer, so that a failed connect shows up in the caller's failed
  // match.
  if (fd < 0) return "cannot connect";
  sendAll(fd, bytes);
  std::string answer = readAll(fd);
  close(fd);
  return answer;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.NewCounter("hits_total", "Hits.").WithLabels({}).Inc(5);
    auto started = Endpoint::Start("127.0.0.1:0", registry_, [this] {
      return healthy_ ? base::Error() : base::Error::New("database ping failed: gone");
    });
    ASSERT_TRUE(started.ok()) << started.error.text();
    endpoint_ = std::move(started.value);
    std::string host;
    int port = 0;
    ASSERT_TRUE(SplitHostPort(endpoint_->Addr(), &host, &port).ok());
    client_ = std::make_unique<httplib::Client>(host, port);
  }

  Registry registry_;
  // Atomic because the test thread writes it while the endpoint's health check thread reads it.
  // Like registry_, it is declared before endpoint_, so it is destroyed after the endpoint that
  // uses it.
  std::atomic<bool> healthy_{true};
  std::unique_ptr<Endpoint> endpoint_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(EndpointTest, ServesMetricsInTheTextFormat) {
  auto res = client_->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(res->body, HasSubstr("# TYPE hits_total counter\nhits_total 5\n"));

  auto head = client_->Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(EndpointTest, HealthFollowsTheCheck) {
  auto ok = client_->Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok\n");
  // Flipped between two requests to one endpoint, so a result remembered from the first request
  // would fail the second half.
  healthy_ = false;
  auto down = client_->Get("/healthz");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "database ping failed: gone\n");
}

TEST_F(EndpointTest, RefusesOtherMethodsPathsAndOversizedRequests) {
  // The body is empty, so the method is what gets refused; a Content-Length of 0 does not count as
  // a body.
  auto post = client_->Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  auto del = client_->Delete("/healthz");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);

  auto missing = client_->Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Both the method and the body are unacceptable here; expecting 413 fixes that the body is
  // judged before the method.
  auto body = client_->Put("/metrics", std::string(100, 'x'), "text/plain");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 413);

  // The query belongs to the request line, which passes 8 KiB long before its line end.
  auto long_path = client_->Get("/metrics?" + std::string(20000, 'a'));
  ASSERT_TRUE(long_path);
  EXPECT_EQ(long_path->status, 414);
}

TEST_F(EndpointTest, OverlongHeadsAreRefused) {
  std::string many_fields = "GET /metrics HTTP/1.1\r\n";
  // One field more than the default 64, in a head of only some 600 bytes, so the count and not the
  // size must refuse it.
  for (int i = 0; i < 65; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  // Raw bytes, since an HTTP client would not send such heads. Each expected prefix ends in a
  // space so that the whole status code is matched. The malformed case has no version after its
  // target.
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      // No line end: the reader must not wait for one past the limit.
      {"request line of 64 KiB", "GET /" + std::string(64 << 10, 'a'), "HTTP/1.1 414 "},
      {"header fields of 64 KiB", "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(64 << 10, 'b'),
       "HTTP/1.1 431 "},
      {"65 header fields", many_fields + "\r\n", "HTTP/1.1 431 "},
      {"malformed", "GET /metrics\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/2.0", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = roundTrip(endpoint_->Addr(), c.bytes);
    EXPECT_THAT(answer, StartsWith(c.status_line));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  }
}

TEST_F(EndpointTest, KeptAliveConnectionsAnswerInOrder) {
  const int fd = connectTo(endpoint_->Addr());
  ASSERT_GE(fd, 0);
  // All requests in one write; the last closes.
  sendAll(fd,
          "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
          "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"
          "HEAD /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Returns without waiting for the read limit because the third request asks for the connection
  // to be closed.
  const std::string answers = readAll(fd);
  close(fd);
  // Lower-case "ok\n" is the health body, while the status line has "OK\r\n". Three bytes past its
  // start the next answer begins.
  const size_t second = answers.find("ok\n") + 3;
  // An HTTP/1.0 client is told that the connection stays.
  EXPECT_THAT(answers.substr(0, second), HasSubstr("\r\nConnection: keep-alive\r\n"));
  EXPECT_THAT(answers.substr(second), StartsWith("HTTP/1.1 200 OK\r\n"));
  const size_t third = answers.find("ok\n", second) + 3;
  EXPECT_THAT(answers.substr(third),
              StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4"));
  // A HEAD answer stops at the empty line; a body sent by mistake would follow it and break this
  // match.
  EXPECT_TRUE(answers.ends_with("Connection: close\r\n\r\n")) << answers;
}

// Starts an endpoint with `options` whose health check is `health`.
std::unique_ptr<Endpoint> startWith(
    const Registry& registry, EndpointOptions options,
    HealthCheck health = [] { return base::Error(); }) {
  auto started = Endpoint::Start("127.0.0.1:0", registry, std::move(health), options);
  // ASSERT_TRUE would need a void function, so this only records the failure and callers check the
  // returned pointer. The registry and whatever `health` refers to must be declared before that
  // pointer, to outlive the endpoint.
  EXPECT_TRUE(started.ok()) << started.error.text();
  return std::move(started.value);
}

TEST(EndpointLimitsTest, AHeadMustArriveWithinTheLimit) {
  Registry registry;
  // Short enough to pass quickly, yet six times the 50 ms between dripped bytes.
  auto endpoint = startWith(registry, {.head_limit = milliseconds(300)});
  ASSERT_TRUE(endpoint);
  const int idle = connectTo(endpoint->Addr());
  const int drip = connectTo(endpoint->Addr());
  ASSERT_GE(idle, 0);
  ASSERT_GE(drip, 0);
  // A byte every 50 ms: each read is quick, the head never ends.
  sendAll(drip, "GET /healthz HTTP/1.1\r\n");
  const Clock::time_point started = Clock::now();
  std::string dripped;
  char byte;
  while (Clock::now() - started < std::chrono::seconds(10)) {
    if (send(drip, "a", 1, MSG_NOSIGNAL) != 1) break;
    // Polls without blocking so that the dripping goes on until the server answers. The byte taken
    // by the poll is put back in front of the rest.
    if (recv(drip, &byte, 1, MSG_DONTWAIT) == 1) {
      dripped = std::string(1, byte) + readAll(drip);
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  // If every byte renewed the limit, the loop would run its full 10 s and miss this bound.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_THAT(dripped, StartsWith("HTTP/1.1 408 "));
  // The idle connection was closed too, without an answer.
  EXPECT_EQ(readAll(idle), "");
  close(idle);
  close(drip);
}

TEST(EndpointLimitsTest, AnswersHealthBesideAThousandStalledConnections) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit towards 4096 as far as the hard limit allows, and does not lower a
  // higher one: 1024 with a hard limit of 2000 becomes 2000, and the test is skipped.
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  // Both ends of each connection live in this process, so 1000 connections take 2000 descriptors;
  // the rest is headroom.
  if (files.rlim_cur < 2200) GTEST_SKIP() << "needs 2,200 descriptors";

  Registry registry;
  // A head limit far past the test, so that the connections stay for its length.
  auto endpoint = startWith(registry, {.head_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(endpoint);
  // Counted after the start, so the endpoint's own threads are included and only threads added per
  // connection would change it.
  const size_t threads_before = base::ThreadCount();
  std::vector<int> stalled;
  // 1000 stays below the default cap of 1024, so neither these connections nor a probe displaces
  // another.
  for (int i = 0; i < 1000; ++i) {
    const int fd = connectTo(endpoint->Addr());
    ASSERT_GE(fd, 0);
    // Half idle, half stopped inside their head.
    if (i % 2 == 1) sendAll(fd, "GET /healthz HTTP/1.1\r\nX-Stalled: ");
    stalled.push_back(fd);
  }
  // Time for the endpoint to take them all.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(base::ThreadCount(), threads_before);

  for (int probe = 0; probe < 5; ++probe) {
    const Clock::time_point sent = Clock::now();
    EXPECT_THAT(roundTrip(endpoint->Addr(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 200 OK"));
    // 100 ms on an idle machine; a loaded 2-core one gets a wide margin.
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
  }
  for (int fd : stalled) close(fd);
}

TEST(EndpointLimitsTest, ANewConnectionPastTheCapDisplacesTheLongestWaiting) {
  Registry registry;
  auto endpoint = startWith(registry, {.max_connections = 4});
  ASSERT_TRUE(endpoint);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connectTo(endpoint->Addr()));
    // Spaces out the connections so that idle[0] has clearly waited longest.
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The fifth connection against a cap of 4: it must be served, not turned away.
  EXPECT_THAT(roundTrip(endpoint->Addr(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(readAll(idle[0]), "");  // the oldest, closed to make room
  for (int fd : idle) close(fd);
}

TEST(EndpointLimitsTest, WaitingHealthRequestsShareOneCheck) {
  Registry registry;
  std::atomic<int> checks{0};
  auto endpoint = startWith(registry, {}, [&] {
    // The slow check lets requests pile up: those arriving during one run are answered by the
    // next, so 20 simultaneous probes need about two runs.
    ++checks;
    std::this_thread::sleep_for(milliseconds(200));
    return base::Error::New("database ping timed out after 1s");
  });
  ASSERT_TRUE(endpoint);
  std::vector<std::thread> probes;
  std::atomic<int> unavailable{0};
  for (int i = 0; i < 20; ++i) {
    // roundTrip blocks until its answer is complete, so each probe needs a thread of its own for
    // them to wait together.
    probes.emplace_back([&] {
      const std::string answer =
          roundTrip(endpoint->Addr(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
      if (answer.starts_with("HTTP/1.1 503 ") &&
          answer.ends_with("\r\n\r\ndatabase ping timed out after 1s\n")) {
        ++unavailable;
      }
    });
  }
  for (auto& probe : probes) probe.join();
  EXPECT_EQ(unavailable.load(), 20);
  // One check after another, each answering all that waited: far fewer than the requests.
  EXPECT_LE(checks.load(), 10);
}

// Counts the occurrences of `needle` in a stream read piece by piece.
class StreamCounter {
 public:
  explicit StreamCounter(std::string needle) : needle_(std::move(needle)) {}
  void Add(std::string_view bytes) {
    tail_.append(bytes);
    size_t matched_to = 0;
    for (size_t at = 0; (at = tail_.find(needle_, at)) != std::string::npos; at += needle_.size()) {
      ++count_;
      matched_to = at + needle_.size();
    }
    // Keep what may begin a match that the next piece completes.
    tail_.erase(0, std::max(matched_to, tail_.size() - std::min(tail_.size(), needle_.size() - 1)));
  }
  size_t count() const { return count_; }

 private:
  const std::string needle_;
  std::string tail_;
  size_t count_ = 0;
};

TEST(EndpointPipelineTest, ADeepPipelineIsAnsweredInFullBesideHealthProbes) {
  Registry registry;
  auto endpoint = startWith(registry, {});
  ASSERT_TRUE(endpoint);
  constexpr size_t kRequests = 100'000;  // 1.9 MB of requests in one stream
  const int fd = connectTo(endpoint->Addr());
  ASSERT_GE(fd, 0);
  std::thread writer([fd] {
    std::string requests;
    for (size_t i = 0; i < kRequests; ++i) requests += "GET /x HTTP/1.1\r\n\r\n";
    sendAll(fd, requests);
  });
  std::atomic<bool> done{false};
  std::atomic<int> probes{0};
  std::atomic<int> healthy{0};
  std::thread prober([&] {
    while (!done) {
      ++probes;
      if (roundTrip(endpoint->Addr(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n")
              .starts_with("HTTP/1.1 200 OK")) {
        ++healthy;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  StreamCounter answers("HTTP/1.1 404 Not Found\r\n");
  char buffer[65536];
  for (ssize_t n; answers.count() < kRequests && (n = read(fd, buffer, sizeof buffer)) > 0;) {
    answers.Add(std::string_view(buffer, n));
  }
  done = true;
  writer.join();
  prober.join();
  EXPECT_EQ(answers.count(), kRequests);
  EXPECT_EQ(healthy.load(), probes.load());
  // The connection serves on after the pipeline.
  sendAll(fd, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(readAll(fd), StartsWith("HTTP/1.1 200 OK"));
  close(fd);
}

TEST(EndpointPipelineTest, ScrapersThatNeverReadGetOneAnswerAndLeaveHealthAnswered) {
  Registry registry;
  // An exposition of about 200 KiB, more than a small receive window takes.
  auto& series = registry.NewCounter("wide_total", "Many series.", {"name"});
  for (int i = 0; i < 4000; ++i) series.WithLabels({fmt::format("{:040}", i)}).Inc();
  std::atomic<int> expositions{0};
  registry.NewCallback("expositions", "Expositions made.", "counter",
                       [&] { return static_cast<double>(++expositions); });
  auto endpoint = startWith(registry, {.max_connections = 32});
  ASSERT_TRUE(endpoint);
  std::string host;
  int port = 0;
  ASSERT_TRUE(SplitHostPort(endpoint->Addr(), &host, &port).ok());

  constexpr int kScrapers = 96;  // three times the connections held
  std::vector<int> scrapers;
  for (int i = 0; i < kScrapers; ++i) {
    const int fd = connectTo(endpoint->Addr());
    ASSERT_GE(fd, 0);
    std::string requests;
    for (int r = 0; r < 5; ++r) requests += "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
    sendAll(fd, requests);
    scrapers.push_back(fd);
  }
  for (int probe = 0; probe < 8; ++probe) {
    SCOPED_TRACE(probe);
    EXPECT_THAT(roundTrip(endpoint->Addr(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 200 OK"));
  }
  // One exposition for each scraper that was served, none for the requests behind it.
  EXPECT_LE(expositions.load(), kScrapers);
  for (int fd : scrapers) close(fd);
}

TEST(EndpointPipelineTest, StopsPromptlyWhilePipelinesAreServed) {
  Registry registry;
  auto endpoint = startWith(registry, {});
  ASSERT_TRUE(endpoint);
  std::string requests;
  for (int i = 0; i < 20'000; ++i) requests += "GET /metrics HTTP/1.1\r\n\r\n";
  // Readers keep the endpoint answering; the others hold their answers unread.
  std::vector<int> peers;
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    const int fd = connectTo(endpoint->Addr());
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    readers.emplace_back([fd, &requests, reads = i % 2 == 0] {
      std::thread writer([&] { sendAll(fd, requests); });
      if (reads) readAll(fd);
      writer.join();
    });
  }
  std::this_thread::sleep_for(milliseconds(100));  // well inside the pipelines
  const Clock::time_point stopping = Clock::now();
  endpoint->Stop();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(2));
  for (int fd : peers) shutdown(fd, SHUT_RDWR);
  for (auto& reader : readers) reader.join();
  for (int fd : peers) close(fd);
}

// Each health path answers from its own check; a quick one is answered at once, even while a
// slow check of another path holds the health thread.
TEST(EndpointRoutesTest, EachPathHasItsCheckAndAQuickOneNeverWaits) {
  Registry registry;
  std::atomic<bool> release{false};
  std::vector<HealthRoute> routes = {
      {"/readyz",
       [&] {
         while (!release.load()) std::this_thread::sleep_for(milliseconds(5));
         return base::Error::New("stopping");
       }},
      {"/livez", [] { return base::Error(); }, /*quick=*/true},
  };
  auto started = Endpoint::Start("127.0.0.1:0", registry, std::move(routes));
  ASSERT_TRUE(started.ok()) << started.error.text();
  const std::string addr = started.value->Addr();
  std::string ready;
  std::thread waiting(
      [&] { ready = roundTrip(addr, "GET /readyz HTTP/1.1\r\nConnection: close\r\n\r\n"); });
  const std::string live = roundTrip(addr, "GET /livez HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(live.starts_with("HTTP/1.1 200 ")) << live;
  EXPECT_TRUE(live.ends_with("\r\n\r\nok\n")) << live;
  EXPECT_FALSE(release.load());  // answered while /readyz still waits for its check
  EXPECT_THAT(roundTrip(addr, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"),
              HasSubstr("HTTP/1.1 404 "));
  release = true;
  waiting.join();
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 503 ")) << ready;
  EXPECT_TRUE(ready.ends_with("\r\n\r\nstopping\n")) << ready;
}

TEST(EndpointStartTest, RefusesBadAddresses) {
  Registry registry;
  // In turn: nothing at all, no port, a port that is not a number, ports above and below 0..65535,
  // and a host that is not an IPv4 address.
  for (const char* address :
       {"", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:-1", "256.1.1.1:0"}) {
    SCOPED_TRACE(address);
    auto started = Endpoint::Start(address, registry, [] { return base::Error(); });
    EXPECT_FALSE(started.ok());
  }
  auto first = Endpoint::Start("127.0.0.1:0", registry, [] { return base::Error(); });
  ASSERT_TRUE(first.ok());
  // `first` is still alive and holds the port, so binding the same address must fail.
  auto taken = Endpoint::Start(first.value->Addr(), registry, [] { return base::Error(); });
  ASSERT_FALSE(taken.ok());
  EXPECT_THAT(taken.error.text(), HasSubstr("cannot listen on " + first.value->Addr()));
}

}  // namespace
}  // namespace tarvel::metrics
