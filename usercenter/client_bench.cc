// Costs of the client's own work (signing, decoding, cache look-ups) and of a whole login
// against the substitute user centre over loopback.

#include <benchmark/benchmark.h>

#include "usercenter/client.h"
#include "usercenter/test_support.h"
#include "usercenter/tools.h"
#include "usercenter/url.h"

namespace usercenter {
namespace {

using testing_support::kApp;
using testing_support::kKey;

// Encoding and signing run in each iteration, while the password digest is computed once before
// the loop and stays outside the measurement.
void BM_SignLoginQuery(benchmark::State& state) {
  Query query = {{"app", {"merchant"}},
                 {"ip", {"10.0.0.1"}},
                 {"password", {Md5("pw")}},
                 {"timestamp", {"1700000000"}},
                 {"username", {"alice"}}};
  for (auto _ : state) benchmark::DoNotOptimize(buildQueryString(encodeQuery(query), kKey));
}
BENCHMARK(BM_SignLoginQuery);

void BM_DecodeLoginReply(benchmark::State& state) {
  const std::string body =
      R"({"status":0,"msg":"ok","data":{"id":1,"username":"alice","nickname":"Alice",
      "section_id":2,"sex":2,"avatar":"a.png","token":"0123456789abcdef0123456789abcdef",
      "token_expire":1700000000,"purviews":"{\"1\":[\"a\",\"b\"],\"2\":[\"c\"]}"}})";
  for (auto _ : state) {
    // A fresh reply per iteration keeps a decode from starting with the values left by the one
    // before; its construction is timed too.
    LoginResp reply;
    benchmark::DoNotOptimize(DecodeJson(body, reply));
  }
}
BENCHMARK(BM_DecodeLoginReply);

// The constructor starts the centre and logs in, so a benchmark that builds this before its loop
// leaves both untimed. centre_ is declared ahead of client_ and therefore outlives it on
// destruction.
class LoggedIn {
 public:
  LoggedIn() : centre_(testing_support::StartUserCentre()) {
    client_ = New(centre_->Url(), kApp, kKey);
    token_ = client_.Login("alice", "pa55", "10.0.0.1").value.Token;
  }
  const Client& client() const { return client_; }
  const std::string& token() const { return token_; }

 private:
  std::unique_ptr<devstack::usercenter::UserCentre> centre_;
  Client client_;
  std::string token_;
};

void BM_PermissionTest(benchmark::State& state) {
  LoggedIn session;
  for (auto _ : state) {
    benchmark::DoNotOptimize(session.client().P(session.token(), "x|mch.write", 1));
  }
}
BENCHMARK(BM_PermissionTest);

void BM_GetUserInfo(benchmark::State& state) {
  LoggedIn session;
  for (auto _ : state) benchmark::DoNotOptimize(session.client().GetUserInfo(session.token()));
}
BENCHMARK(BM_GetUserInfo);

void BM_LoginRoundTrip(benchmark::State& state) {
  LoggedIn session;
  for (auto _ : state) {
    auto user = session.client().Login("alice", "pa55", "10.0.0.1");
    // SkipWithError ends the loop and reports the text, so a refused login does not pass for a
    // measured one.
    if (!user.ok()) state.SkipWithError(user.error.text().c_str());
  }
}
// Much of a round trip is spent waiting for the reply, which the CPU time of the calling thread
// would leave out.
BENCHMARK(BM_LoginRoundTrip)->UseRealTime();

}  // namespace
}  // namespace usercenter

BENCHMARK_MAIN();
