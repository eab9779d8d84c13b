// Login over the wire against devstack-usercenter, run as a process of its own, at a number of
// closed-loop callers: the method the blocking way (on a worker, usercenter::Client::Login,
// what mchsrv's Login was) against the coroutine way (on the loop that read the call,
// Client::LoginOnLoop, what mchsrv's Login is), in one run, on one tarvel server in a process
// of its own (this program again, with --serve), so that the service's CPU is counted apart
// from the callers'. Prints each one's rate, the service's CPU per call with the ratios, and
// the callers' and the user centre's CPU per call beside it.
//
// Usage: login_load [--callers N] [--loops N] [--centre-threads N] [--centre-keep-alive N]
//                   [--warmup S] [--duration S] [--seed FILE]
//
// --loops gives the server that many event loops of its own (default: the process-wide ones,
// one per core).
//
// The user centre serves each kept-alive connection with a thread of its own (default 128).
// Coroutine calls spread over all the loops, each loop keeping its own connections, so they
// may hold more connections than callers; with fewer centre threads than connections, an idle
// kept-alive connection holds a thread another connection waits for (up to the centre's 5 s
// keep-alive limit). --centre-threads sets its threads,
// --centre-keep-alive the requests it answers on one connection before closing it.

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/closed_loop.h"
#include "merchant/api/pb/api.pb.h"
#include "tarvel/method_table.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/server/server.h"
#include "usercenter/client.h"

extern char** environ;

namespace {

constexpr char kKey[] = "login-load-key";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "login_load: %s\n", why.c_str());
  std::exit(1);
}

void fill(const usercenter::UserInfo& user, pb::UserInfo* reply) {
  reply->set_id(static_cast<int32_t>(user.Id));
  reply->set_user_name(user.UserName);
  reply->set_token(user.Token);
  reply->set_purviews(user.Purviews);
}

// The two ways of the same method.
class LoginBench {
 public:
  explicit LoginBench(usercenter::Client client) : client_(std::move(client)) {}

  base::Error Blocking(const tarvel::Context&, const pb::ArgLogin& arg,
                       pb::UserInfo* reply) const {
    base::Result<usercenter::UserInfo> user =
        client_.Login(arg.user_name(), arg.pass_word(), "10.0.0.1");
    if (!user.ok()) return user.error;
    fill(user.value, reply);
    return {};
  }

  tarvel::runtime::Async<base::Error> Suspending(const tarvel::Context&, const pb::ArgLogin& arg,
                                                 pb::UserInfo* reply) const {
    base::Result<usercenter::UserInfo> user =
        co_await client_.LoginOnLoop(arg.user_name(), arg.pass_word(), "10.0.0.1");
    if (!user.ok()) co_return user.error;
    fill(user.value, reply);
    co_return base::Error();
  }

 private:
  const usercenter::Client client_;
};

// A program started beside this one that prints its port as its first line.
struct Child {
  pid_t pid = 0;
  int port = 0;
};

// Starts the program `name` of this program's directory with `args`.
Child startChild(const std::string& name, std::vector<std::string> args) {
  std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
  int out[2];
  if (pipe(out) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    fail("cannot start " + program);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char line[64] = {};
  FILE* from = fdopen(out[0], "r");
  if (from == nullptr || std::fgets(line, sizeof line, from) == nullptr) {
    fail(name + " printed no port");
  }
  std::fclose(from);
  child.port = std::atoi(line);
  return child;
}

void stopChild(const Child& child) {
  kill(child.pid, SIGTERM);
  waitpid(child.pid, nullptr, 0);
}

// The server process: the two methods against the user centre at `centre_url`, on a free
// port printed as the first line, until SIGTERM; on `loops` event loops (0: the process-wide
// ones, one per core).
int serve(const std::string& centre_url, size_t loops) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  usercenter::Settings settings{.url = centre_url, .app_name = "merchant", .key = kKey,
                                .max_concurrent_requests = 0};
  std::unique_ptr<tarvel::runtime::LoopGroup> own_loops;
  tarvel::ServerOption option;
  if (loops != 0) {
    auto started = tarvel::runtime::LoopGroup::Start(loops, "login-loop");
    if (!started.ok()) fail(started.error.text());
    own_loops = std::move(started.value);
    option.loops = own_loops.get();
  }
  auto made = tarvel::NewServer("loginbench", option);
  if (!made.ok()) fail(made.error.text());
  tarvel::ServerPtr server = made.value;
  if (base::Error err = server->Register(
          tarvel::MakeReceiver(std::make_shared<const LoginBench>(usercenter::New(settings)),
                               {{"Blocking", &LoginBench::Blocking},
                                {"Suspending", &LoginBench::Suspending}}),
          {})) {
    fail(err.text());
  }
  std::future<base::Error> serving =
      std::async(std::launch::async, [&] { return server->Serve("tcp", "127.0.0.1:0"); });
  while (server->ListenAddr().empty()) {
    if (serving.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      fail(serving.get().text());
    }
  }
  const std::string addr = server->ListenAddr();
  fmt::print("{}\n", addr.substr(addr.rfind(':') + 1));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  server->Close();
  serving.wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
    return serve(argv[2], static_cast<size_t>(std::atoi(argv[3])));
  }
  int callers = 16;
  std::string loops = "0";
  std::string centre_threads;
  std::string seed = std::string(MERCHANT_SOURCE_DIR) + "/tools/devstack/usercenter/sample_seed.json";
  std::vector<std::string> centre_args = {"--key", kKey};
  bench::LoadOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--callers") == 0) callers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--loops") == 0) loops = argv[i + 1];
    if (std::strcmp(argv[i], "--warmup") == 0) options.warmup_seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--duration") == 0) options.duration_seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--seed") == 0) seed = argv[i + 1];
    if (std::strcmp(argv[i], "--centre-threads") == 0) {
      centre_threads = argv[i + 1];
      centre_args.insert(centre_args.end(), {"--threads", centre_threads});
    }
    if (std::strcmp(argv[i], "--centre-keep-alive") == 0) {
      centre_args.insert(centre_args.end(), {"--keep-alive-requests", argv[i + 1]});
    }
  }
  centre_args.insert(centre_args.end(), {"--seed", seed});
  const Child centre = startChild("devstack-usercenter", centre_args);
  const Child server =
      startChild("login_load", {"--serve", fmt::format("http://127.0.0.1:{}", centre.port),
                                loops});
  options.addr = fmt::format("127.0.0.1:{}", server.port);
  options.connections = callers;
  options.inflight = 1;
  pb::ArgLogin arg;
  arg.set_user_name("alice");
  arg.set_pass_word("alice-local-pass");

  fmt::print("Login over the wire against devstack-usercenter ({} threads), {} callers\n",
             centre_threads.empty() ? "default" : centre_threads, callers);
  double base_rate = 0, base_cpu = 0;
  for (const char* method : {"Blocking", "Suspending"}) {
    auto result = bench::RunTarvelLoop(
        options, {"loginbench", method, arg.SerializeAsString()}, {server.pid, centre.pid});
    if (!result.ok()) fail(result.error.text());
    const double calls = static_cast<double>(result.value.latencies_ns.size());
    const double rate = calls / result.value.window.seconds;
    const double cpu = result.value.window.cpu_seconds[0] * 1e6 / calls;
    const double callers_cpu = result.value.window.own_cpu_seconds * 1e6 / calls;
    const double centre_cpu = result.value.window.cpu_seconds[1] * 1e6 / calls;
    if (base_rate == 0) base_rate = rate, base_cpu = cpu;
    fmt::print("{:<11} {:>8.0f} logins/s {:>5.2f}x   service CPU {:>6.1f} us/login {:>5.2f}x   "
               "callers CPU {:>6.1f} us/login   user centre CPU {:>6.1f} us/login   errors {}\n",
               method, rate, rate / base_rate, cpu, cpu / base_cpu, callers_cpu, centre_cpu,
               result.value.errors);
  }
  stopChild(server);
  stopChild(centre);
  return 0;
}
