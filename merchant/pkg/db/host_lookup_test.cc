// Connections to a server given by name: the name is looked up off the loops, within the
// caller's deadline. Each test runs again in namespaces of its own whose resolver files are the
// test's: names from a hosts file, and DNS only from a server the test plays on loopback,
// which answers nothing until the test says so.
#include "merchant/pkg/db/host_lookup.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/testing/loop_probe.h"
#include "merchant/pkg/db/testing/test_database.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/util/test_netns.h"

namespace db {
namespace {

using base::DeadlineClock;
using std::chrono::milliseconds;
using tarvel::runtime::Async;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDnsServer[] = "127.0.0.53";
constexpr milliseconds kLookupDeadline(300);

// A rerun whose names come from `hosts` and then, with `dns`, from the server at kDnsServer,
// asked once per lookup for 30 s. With `network`, in a network namespace of its own.
tarvel::util::PrivateNamespaces resolverFiles(bool network, std::string hosts, bool dns) {
  tarvel::util::PrivateNamespaces spaces;
  spaces.network = network;
  spaces.files = {
      {"/etc/hosts", std::move(hosts)},
      {"/etc/nsswitch.conf", dns ? "hosts: files dns\n" : "hosts: files\n"},
      {"/etc/resolv.conf",
       std::string("nameserver ") + kDnsServer + "\noptions timeout:30 attempts:1\n"},
  };
  return spaces;
}

// The DNS server at kDnsServer port 53: the queries wait unread in its socket until the test
// answers them.
class QuietDns {
 public:
  QuietDns() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, kDnsServer, &address.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~QuietDns() {
    if (fd_ >= 0) ::close(fd_);
  }
  QuietDns(const QuietDns&) = delete;
  QuietDns& operator=(const QuietDns&) = delete;

  bool bound() const { return bound_; }

  // The queries that came so far.
  size_t Queries() {
    take();
    return queries_;
  }

  // Answers each query that came and is not answered yet: no such name.
  void AnswerNoSuchName() {
    take();
    for (Query& query : unanswered_) {
      if (query.text.size() < 12) continue;
      query.text[2] |= 0x80;                                          // a response
      query.text[3] = static_cast<char>((query.text[3] & 0xf0) | 3);  // NXDOMAIN
      ::sendto(fd_, query.text.data(), query.text.size(), 0,
               reinterpret_cast<sockaddr*>(&query.from), sizeof query.from);
    }
    unanswered_.clear();
  }

 private:
  struct Query {
    std::string text;
    sockaddr_in from{};
  };

  void take() {
    std::array<char, 1500> buffer;
    for (;;) {
      Query query;
      socklen_t length = sizeof query.from;
      const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&query.from), &length);
      if (got < 0) return;
      query.text.assign(buffer.data(), static_cast<size_t>(got));
      unanswered_.push_back(std::move(query));
      ++queries_;
    }
  }

  const int fd_;
  bool bound_ = false;
  size_t queries_ = 0;
  std::vector<Query> unanswered_;
};

Async<base::Error> pingOn(std::shared_ptr<Pool> pool) { co_return co_await pool->PingAsync(); }

Async<base::Error> queryOne(std::shared_ptr<Pool> pool) {
  base::Result<Rows> rows = co_await pool->QueryAsync("SELECT 1");
  if (!rows.ok()) co_return rows.error;
  while (rows.value.Next()) {
  }
  co_return rows.value.Err();
}

class HostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loops = tarvel::runtime::LoopGroup::Start(1, "lookuploop");
    ASSERT_TRUE(loops.ok());
    loops_ = std::move(loops.value);
  }

  tarvel::runtime::EventLoop& loop() { return loops_->Next(); }

  // A pool for the server at `host`; nothing listens at the port unless the test starts it.
  static std::shared_ptr<Pool> openPool(const std::string& host) {
    PoolOptions options;
    options.host = host;
    options.user = "merchant";
    options.database = "merchant";
    options.max_open = 8;
    return Pool::Open(options);
  }

  std::unique_ptr<tarvel::runtime::LoopGroup> loops_;
};

// Opens waiting on a resolver that does not answer: the loop keeps answering at once, each
// open fails at its deadline naming the host, and however many wait, they share one lookup.
// When the resolver finally answers, the open waiting gets its answer.
TEST_F(HostLookupTest, ASilentResolverNeitherHoldsTheLoopNorOutlastsTheDeadline) {
  if (!tarvel::util::InPrivateNamespaces()) {
    EXPECT_EQ(tarvel::util::RerunInPrivateNamespaces(resolverFiles(true, "", true)), 0);
    return;
  }
  QuietDns dns;
  ASSERT_TRUE(dns.bound());
  auto pool = openPool("db.merchant.test");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const DeadlineClock::time_point deadline = DeadlineClock::now() + kLookupDeadline;
    std::vector<std::future<base::Error>> opens;
    for (int i = 0; i < 8; ++i)
      opens.push_back(testing::StartOnLoop(loop(), pingOn(pool), deadline));
    EXPECT_LT(testing::LoopEcho(loop()), milliseconds(10));
    for (std::future<base::Error>& open : opens) {
      ASSERT_EQ(open.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      const base::Error err = open.get();
      EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.text();
      EXPECT_THAT(err.text(), HasSubstr("mysql: lookup db.merchant.test"));
    }
    EXPECT_GE(DeadlineClock::now(), deadline);
    EXPECT_LT(DeadlineClock::now(), deadline + std::chrono::seconds(1));
  }
  {
    // A blocking caller waits until its deadline too.
    const DeadlineClock::time_point deadline = DeadlineClock::now() + kLookupDeadline;
    const base::DeadlineScope scope(deadline);
    const base::Error err = pool->Ping();
    EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.text();
    EXPECT_GE(DeadlineClock::now(), deadline);
  }
  EXPECT_EQ(pool->Stats().open, 0);
  // One lookup, asking for IPv4 and IPv6 addresses once.
  EXPECT_GE(dns.Queries(), 1u);
  EXPECT_LE(dns.Queries(), 2u);

  std::future<base::Error> open =
      testing::StartOnLoop(loop(), pingOn(pool), DeadlineClock::now() + std::chrono::seconds(10));
  while (open.wait_for(milliseconds(20)) != std::future_status::ready) dns.AnswerNoSuchName();
  const base::Error err = open.get();
  EXPECT_FALSE(err.Is(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_THAT(err.text(), HasSubstr("mysql: lookup db.merchant.test: "));
  EXPECT_EQ(pool->Stats().open, 0);
}

// An address is connected to as it is: the resolver is not asked.
TEST_F(HostLookupTest, AnAddressIsNotLookedUp) {
  if (!tarvel::util::InPrivateNamespaces()) {
    EXPECT_EQ(tarvel::util::RerunInPrivateNamespaces(resolverFiles(true, "", true)), 0);
    return;
  }
  QuietDns dns;
  ASSERT_TRUE(dns.bound());
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto pool = openPool(address);
    const base::Error err =
        testing::StartOnLoop(loop(), pingOn(pool), DeadlineClock::now() + std::chrono::seconds(10))
            .get();
    EXPECT_THAT(err.text(), HasSubstr("Can't connect"));
    EXPECT_THAT(err.text(), Not(HasSubstr("lookup")));
    EXPECT_THAT(pool->Ping().text(), HasSubstr("Can't connect"));
  }
  EXPECT_EQ(dns.Queries(), 0u);
}

TEST_F(HostLookupTest, AnUnknownNameFailsAtOnceNamingIt) {
  if (!tarvel::util::InPrivateNamespaces()) {
    EXPECT_EQ(tarvel::util::RerunInPrivateNamespaces(resolverFiles(true, "", false)), 0);
    return;
  }
  auto pool = openPool("nosuch.merchant.test");
  const DeadlineClock::time_point deadline = DeadlineClock::now() + std::chrono::seconds(10);
  const base::Error async = testing::StartOnLoop(loop(), pingOn(pool), deadline).get();
  EXPECT_THAT(async.text(), HasSubstr("mysql: lookup nosuch.merchant.test: "));
  EXPECT_FALSE(async.Is(base::ErrDeadlineExceeded));
  const base::Error blocking = pool->Ping();
  EXPECT_THAT(blocking.text(), HasSubstr("mysql: lookup nosuch.merchant.test: "));
  EXPECT_LT(DeadlineClock::now(), deadline);
  EXPECT_EQ(pool->Stats().open, 0);
}

// A name with an IPv6 address first, where the test server does not listen, and its IPv4
// address: like the client library, the pool goes on to the next address. The test server is
// this machine's, on loopback.
TEST_F(HostLookupTest, EachAddressOfANameIsTriedInTurn) {
  if (!tarvel::util::InPrivateNamespaces()) {
    EXPECT_EQ(tarvel::util::RerunInPrivateNamespaces(resolverFiles(
                  false, "127.0.0.1 localhost\n::1 db.merchant.test\n127.0.0.1 db.merchant.test\n",
                  false)),
              0);
    return;
  }
  auto server = testing::LoadTestServer();
  ASSERT_TRUE(server.ok()) << server.error.text();
  ASSERT_THAT(tarvel::runtime::RunToEnd(LookUpHost("db.merchant.test", Waiting::kBlock)).value,
              ElementsAre("::1", "127.0.0.1"));
  for (const char* name : {"db.merchant.test", "localhost"}) {
    SCOPED_TRACE(name);
    PoolOptions options = server.value.Options();
    options.host = name;
    auto pool = Pool::Open(options);
    EXPECT_TRUE(testing::StartOnLoop(loop(), queryOne(pool), base::kNoDeadline).get().ok());
    EXPECT_TRUE(pool->Ping().ok());
  }

  // Where neither address is reached, the error names both and the name.
  PoolOptions options = server.value.Options();
  options.host = "db.merchant.test";
  options.port = 1;
  EXPECT_THAT(Pool::Open(options)->Ping().text(),
              HasSubstr("mysql: connect to db.merchant.test (::1, 127.0.0.1): Error 2002"));
}

}  // namespace
}  // namespace db
