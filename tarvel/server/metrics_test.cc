// The tarvel server's metrics hooks, observed through the default registry while a real server
// answers a real client over loopback.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>

#include "base/eventually.h"
#include "tarvel/client/client.h"
#include "tarvel/metrics/parse.h"
#include "tarvel/server/server.h"
#include "tarvel/transport/socket/socket.h"

namespace tarvel {
namespace {

using google::protobuf::StringValue;

// Echo succeeds and Fail fails whatever the argument, so a call's result label follows from the
// method alone.
class MetricsService {
 public:
  base::Error Echo(const Context&, const StringValue& arg, StringValue* reply) const {
    reply->set_value(arg.value());
    return {};
  }
  base::Error Fail(const Context&, const StringValue&, StringValue*) const {
    return base::Error::New("failed");
  }
};

// Reads the registry at the moment of the call; the server updates it from other threads, so
// callers poll this or compare two readings.
double sample(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
  return metrics::DefaultRegistryValue(name, labels);
}

class ServerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewServer("svc");
    ASSERT_TRUE(made.ok()) << made.error.text();
    server_ = made.value;
    ASSERT_TRUE(server_
                    ->Register(MakeReceiver(std::make_shared<const MetricsService>(),
                                            {{"Echo", &MetricsService::Echo},
                                             {"Fail", &MetricsService::Fail}}),
                               {})
                    .ok());
    // Serve returns only when accepting ends, so it cannot run on the test's thread; port 0 lets
    // the system pick a free port.
    serving_ =
        std::async(std::launch::async, [this] { return server_->Serve("tcp", "127.0.0.1:0"); });
    // The address is set only after the listener is open, so once it is not empty a client can
    // connect, and it names the port picked.
    ASSERT_TRUE(base::Eventually([&] { return !server_->ListenAddr().empty(); }));
  }
  void TearDown() override {
    // The close has to come first: the wait lasts until Serve returns, which does not happen while
    // the server goes on accepting.
    server_->Close();
    serving_.wait();
  }

  ServerPtr server_;
  std::future<base::Error> serving_;
};

TEST_F(ServerMetricsTest, CountsCallsByMethodAndResultWithTheirDurations) {
  // The registry is the process's: other tests of this binary count calls of "svc" too, so
  // what this test adds is measured against what was there.
  const std::map<std::string, std::map<std::string, std::string>> counted = {
      {"unknown error", {{"service", "unknown"}, {"method", "unknown"}, {"result", "error"}}},
      {"Echo ok", {{"service", "svc"}, {"method", "Echo"}, {"result", "ok"}}},
      {"Echo error", {{"service", "svc"}, {"method", "Echo"}, {"result", "error"}}},
      {"Fail error", {{"service", "svc"}, {"method", "Fail"}, {"result", "error"}}},
  };
  std::map<std::string, double> before;
  for (const auto& [name, labels] : counted)
    before[name] = sample("tarvel_server_calls_total", labels);
  const double echo_durations_before =
      sample("tarvel_server_call_duration_seconds_count", {{"service", "svc"}, {"method", "Echo"}});
  // The +Inf bucket of a histogram is cumulative and takes in every observation, so it grows by
  // one per call however long the call took.
  const double fail_durations_before =
      sample("tarvel_server_call_duration_seconds_bucket",
             {{"service", "svc"}, {"method", "Fail"}, {"le", "+Inf"}});
  {
    // The client lives only in this block, so its connection can be gone by the last check of the
    // test.
    auto client = client::Client::Dial(server_->ListenAddr());
    ASSERT_TRUE(client.ok()) << client.error.text();
    EXPECT_TRUE(base::Eventually([] { return sample("tarvel_server_connections") == 1; }));
    StringValue arg, out;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.value->Call("svc", "Echo", arg, &out).ok());
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(client.value->Call("svc", "Fail", arg, &out).ok());
    ASSERT_FALSE(client.value->Call("svc", "Missing", arg, &out).ok());
    ASSERT_FALSE(client.value->Call("other", "Echo", arg, &out).ok());
  }
  // A call is recorded once its answer is written, which the client may see a moment earlier;
  // calls on workers may be recorded after later calls answered on the loop. Every call has
  // started once its answer arrived, so none in flight means all are recorded.
  ASSERT_TRUE(base::Eventually([] { return sample("tarvel_server_calls_in_flight") == 0; }));
  // The missing method and the missing service both fall under the unknown labels, 1 + 1 = 2,
  // while Echo, which never fails, adds no error.
  const std::map<std::string, double> added = {
      {"unknown error", 2}, {"Echo ok", 3}, {"Echo error", 0}, {"Fail error", 2}};
  for (const auto& [name, labels] : counted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sample("tarvel_server_calls_total", labels) - before[name], added.at(name));
  }
  EXPECT_EQ(sample("tarvel_server_call_duration_seconds_count",
                   {{"service", "svc"}, {"method", "Echo"}}) -
                echo_durations_before,
            3);
  EXPECT_EQ(sample("tarvel_server_call_duration_seconds_bucket",
                   {{"service", "svc"}, {"method", "Fail"}, {"le", "+Inf"}}) -
                fail_durations_before,
            2);
  EXPECT_GT(sample("tarvel_server_sent_bytes_total"), 0);
  EXPECT_TRUE(base::Eventually([] { return sample("tarvel_server_connections") == 0; }));
}

// Writes raw bytes with no client in between, on a new connection per case, and expects one
// refusal under the right reason and a byte count that matches exactly.
TEST_F(ServerMetricsTest, CountsRefusedFramesByReasonAndTheBytesRead) {
  struct Case {
    const char* reason;
    // Strings with zero bytes are built with an explicit length; without it the bad_type one would
    // end after three bytes.
    std::string bytes;
  };
  const Case kCases[] = {
      {"bad_magic", "GET / HTTP/1.1\r\n\r\n"},
      {"bad_type", std::string("\xac\xdf\x01\x00", 4)},
      {"bad_length", std::string("\xac\xdf\x00\x00\x00\x00\x00\x04", 8)},
      {"bad_length", std::string("\xac\xdf\x00\x00\x00\x00\x00\x0b", 8)},
      {"bad_length", std::string("\xac\xdf\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x01", 12)},
      {"over_cap", std::string("\xac\xdf\x00\x00\x04\x00\x00\x01", 8)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    // Read anew in each pass: bad_length comes up three times and its counter keeps growing, so
    // each case expects one more than just before it.
    const double refused = sample("tarvel_server_frames_refused_total", {{"reason", c.reason}});
    const double received = sample("tarvel_server_received_bytes_total");
    socket::Socket raw;
    ASSERT_TRUE(raw.Dial("tcp", server_->ListenAddr()).ok());
    ASSERT_TRUE(raw.Write(c.bytes).ok());
    EXPECT_TRUE(base::Eventually([&] {
      return sample("tarvel_server_frames_refused_total", {{"reason", c.reason}}) == refused + 1;
    }));
    // No polling here: the bytes have to be counted by the time the refusal is, and the total must
    // grow by the exact size, 12 for the longest bad_length case.
    EXPECT_EQ(sample("tarvel_server_received_bytes_total"), received + c.bytes.size());
    raw.Close();
  }
}

}  // namespace
}  // namespace tarvel
