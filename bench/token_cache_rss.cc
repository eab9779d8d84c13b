// token_cache_rss: the memory a user-centre client keeps for the users that logged in through
// it (scripts/bench-neighbours).
//
//   token_cache_rss [--logins N] [--callers C]
//
// N logins (default 227,000) from C threads (default 8) through one usercenter::Client with its
// default settings, against a user centre in this process that answers every login with a new
// token and a record like the substitute's, and keeps nothing itself. Prints the process's
// resident memory before and after, the growth per login and the entries of the token cache.

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/local_http_server.h"
#include "usercenter/client.h"

namespace {

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A login reply like the substitute's, with a token of its own.
std::string loginReply(uint64_t n) {
  return fmt::format(
      R"({{"status":0,"msg":"ok","data":{{"id":{},"username":"alice","nickname":"Alice",)"
      R"("realname":"Alice Liu","email":"alice@example.com","phone":"13800000001","qq":"",)"
      R"("sex":2,"status":1,"is_leader":1,"leader_id":0,"section_id":2,)"
      R"("section_name":"Operations","job_id":1,"job_name":"Manager",)"
      R"("addtime":"2024-01-02 10:00:00","avatar":"https://example.com/avatar/alice.png",)"
      R"("ding_userid":"ding-alice","lastchangepwd":"2024-06-01 09:00:00",)"
      R"("purviews":"{{\"1\":[\"mch.read\",\"mch.write\"],\"2\":[\"app.list\",\"mch.read\"]}}",)"
      R"("token":"{:032x}","token_expire":1900000000}}}})",
      n % 1000 + 1, n);
}

}  // namespace

int main(int argc, char** argv) {
  long logins = 227'000;
  int callers = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--logins") == 0) logins = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--callers") == 0) callers = std::atoi(argv[i + 1]);
  }
  std::atomic<uint64_t> issued{0};
  base::LocalHttpServer centre;
  centre.http().new_task_queue = [callers] {
    return new httplib::ThreadPool(static_cast<size_t>(callers) * 2);
  };
  centre.http().Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(loginReply(issued++), "application/json");
  });
  if (!centre.Start()) return 1;
  const usercenter::Client client = usercenter::New(centre.Url(""), "merchant", "key");
  const auto loginMany = [&](long count) {
    std::atomic<long> left{count};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&] {
        while (left-- > 0) failed += !client.Login("alice", "pa55", "10.0.0.1").ok();
      });
    }
    for (auto& thread : threads) thread.join();
    return failed.load();
  };
  // Connections, pools and the allocator's arenas settle before the first figure.
  loginMany(callers * 10);
  const double before = residentMegabytes();
  const long failed = loginMany(logins);
  const double after = residentMegabytes();
  fmt::print(
      "logins={} failed={} rss_before_mb={:.0f} rss_after_mb={:.0f} kb_per_login={:.2f} "
      "cache_entries={}\n",
      logins, failed, before, after, (after - before) * 1024 / static_cast<double>(logins),
      client.TokenCache()->size());
  return 0;
}
