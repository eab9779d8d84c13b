#include "tarvel/metrics/http/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>

namespace tarvel::metrics {
namespace {

using ::testing::HasSubstr;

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
    ASSERT_FALSE(SplitHostPort(endpoint_->Addr(), &host, &port));
    client_ = std::make_unique<httplib::Client>(host, port);
  }

  Registry registry_;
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
  healthy_ = false;
  auto down = client_->Get("/healthz");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "database ping failed: gone\n");
}

TEST_F(EndpointTest, RefusesOtherMethodsPathsAndOversizedRequests) {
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

  auto body = client_->Put("/metrics", std::string(100, 'x'), "text/plain");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 413);

  auto long_path = client_->Get("/metrics?" + std::string(20000, 'a'));
  ASSERT_TRUE(long_path);
  EXPECT_EQ(long_path->status, 414);
}

TEST(EndpointStartTest, RefusesBadAddresses) {
  Registry registry;
  for (const char* address :
       {"", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:-1", "256.1.1.1:0"}) {
    SCOPED_TRACE(address);
    auto started = Endpoint::Start(address, registry, [] { return base::Error(); });
    EXPECT_FALSE(started.ok());
  }
  auto first = Endpoint::Start("127.0.0.1:0", registry, [] { return base::Error(); });
  ASSERT_TRUE(first.ok());
  auto taken = Endpoint::Start(first.value->Addr(), registry, [] { return base::Error(); });
  ASSERT_FALSE(taken.ok());
  EXPECT_THAT(taken.error.text(), HasSubstr("cannot listen on " + first.value->Addr()));
}

}  // namespace
}  // namespace tarvel::metrics
