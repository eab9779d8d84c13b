// mchctl: calls the merchant service from the command line.
//
//   mchctl [--addr HOST:PORT] [--service NAME] [--timeout D] METHOD [JSON]
//   mchctl --registry HOST:PORT [--namespace ID] [--group NAME] [--service NAME] [--timeout D]
//          [--repeat N] [--concurrency C] METHOD [JSON]
//   mchctl --registry HOST:PORT [--namespace ID] [--group NAME] [--service NAME] instances
//
// METHOD is Login, GetMchInfo, GetUserMch, GetAppList or GetChannelList, with its argument as
// JSON in protobuf's JSON mapping (default {}); the reply is printed as JSON and the exit
// status is 0. `mchctl ping` sends an echo frame. A failure prints its text on standard error
// and exits with 1 (2 for a wrong command line). With --registry the call goes by the service's
// name through the naming server (see by_name.h). Login takes its password from a file or
// standard input with --password-file, so that it is not on the command line. `mchctl stats`
// prints the service's metrics (stats.h). `mchctl --help` (-h) prints the usage and
// `mchctl --version` the version, both with exit status 0.

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "merchant/api/pb/api.pb.h"
#include "merchant_version.h"
#include "tarvel/client/client.h"
#include "tarvel/util/local_ipv4.h"
#include "tools/mchctl/by_name.h"
#include "tools/mchctl/json_argument.h"
#include "tools/mchctl/options.h"
#include "tools/mchctl/password.h"
#include "tools/mchctl/stats.h"

namespace {

constexpr char kUsage[] =
    "usage: mchctl [--addr HOST:PORT] [--service NAME] [--timeout D] METHOD [JSON]\n"
    "  METHOD: Login, GetMchInfo, GetUserMch, GetAppList, GetChannelList or ping\n"
    "  JSON:   the argument in protobuf's JSON mapping, e.g. '{{\"name\":\"acme\"}}'\n"
    "  --addr  default: this host's first non-loopback IPv4 address, port {}\n"
    "  --service default: {}; --timeout default: 5s\n"
    "   or: mchctl --registry HOST:PORT [--namespace ID] [--group NAME] [--service NAME]\n"
    "              [--timeout D] [--repeat N] [--concurrency C] METHOD [JSON]\n"
    "   or: mchctl --registry HOST:PORT [--namespace ID] [--group NAME] [--service NAME] "
    "instances\n"
    "  --registry https://HOST:PORT: the naming server over HTTPS, verified against the\n"
    "              system's store or --registry-ca FILE\n"
    "  TLS, on every call form: [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]\n"
    "              [--tls-server-name NAME] (any turns TLS on; the CA default: the system's\n"
    "              store; the name default: the host dialled, for :PORT the address\n"
    "              connected to)\n"
    "  Login's password: --password-file FILE reads it from the first line of FILE, or of\n"
    "              standard input with FILE -, in place of the JSON's passWord (a password on\n"
    "              the command line can be read by every user of the host)\n"
    "   or: mchctl stats [--metrics HOST:PORT] [--interval D]\n"
    "   or: mchctl --help | -h | --version\n";

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

struct MethodTypes {
  std::function<MessagePtr()> arg;
  std::function<MessagePtr()> reply;
};

template <typename Arg, typename Reply>
MethodTypes types() {
  return {[] { return MessagePtr(std::make_unique<Arg>()); },
          [] { return MessagePtr(std::make_unique<Reply>()); }};
}

const std::map<std::string, MethodTypes>& methods() {
  static const std::map<std::string, MethodTypes> table = {
      {"Login", types<pb::ArgLogin, pb::UserInfo>()},
      {"GetMchInfo", types<pb::ArgMch, pb::MchInfo>()},
      {"GetUserMch", types<pb::ArgSectionMch, pb::MchInfo>()},
      {"GetAppList", types<pb::ArgAppList, pb::AppList>()},
      {"GetChannelList", types<pb::ArgChannelList, pb::ChannelList>()},
  };
  return table;
}

int fail(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  return 1;
}

int printReply(const google::protobuf::Message& reply) {
  google::protobuf::util::JsonPrintOptions print;
  print.always_print_primitive_fields = true;
  std::string json;
  auto status = google::protobuf::util::MessageToJsonString(reply, &json, print);
  if (!status.ok()) return fail(status.message().as_string());
  fmt::print("{}\n", json);
  return 0;
}

int usage(const std::string& text) {
  fmt::print(stderr, "mchctl: {}\n", text);
  fmt::print(stderr, kUsage, mchctl::kDefaultPort, mchctl::kDefaultService);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "stats") {
    return mchctl::RunStats(std::vector<std::string>(argv + 2, argv + argc));
  }
  auto options = mchctl::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) return usage(options.error.text());
  const mchctl::Options& opts = options.value;
  if (opts.help) {
    fmt::print(kUsage, mchctl::kDefaultPort, mchctl::kDefaultService);
    return 0;
  }
  if (opts.version) {
    fmt::print("mchctl {}\n", MERCHANT_VERSION);
    return 0;
  }
  const bool by_name = !opts.registry.empty();
  if (by_name && opts.method == "instances") return mchctl::ListInstances(opts);
  if (by_name && opts.method == "ping") return usage("ping needs --addr, not --registry");

  const MethodTypes* method = nullptr;
  if (opts.method != "ping") {
    auto found = methods().find(opts.method);
    if (found == methods().end()) return usage(fmt::format("unknown method {}", opts.method));
    method = &found->second;
  }

  std::string addr = opts.addr;
  if (addr.empty() && !by_name) {
    const std::string ip = tarvel::util::GetLocalIPv4();
    if (ip.empty()) return fail("no non-loopback IPv4 address on this host; give --addr");
    addr = fmt::format("{}:{}", ip, mchctl::kDefaultPort);
  }

  MessagePtr arg;
  if (method != nullptr) {
    arg = method->arg();
    if (base::Error err = mchctl::ParseArgument(opts.json, arg.get())) {
      return usage(fmt::format("invalid JSON argument: {}", err.text()));
    }
  }
  if (!opts.password_file.empty()) {
    base::Result<std::string> password = mchctl::ReadPassword(opts.password_file);
    if (!password.ok()) return fail(password.error.text());
    static_cast<pb::ArgLogin&>(*arg).set_pass_word(password.value);
  }

  if (by_name) return mchctl::CallByName(opts, *arg, method->reply, printReply);

  tarvel::client::ClientOptions connection;
  connection.dial_timeout = opts.timeout;
  connection.tls = opts.tls;
  auto client = tarvel::client::Client::Dial(addr, connection);
  if (!client.ok()) return fail(client.error.text());

  if (method == nullptr) {
    if (base::Error err = client.value->Echo(opts.timeout)) return fail(err.text());
    fmt::print("pong\n");
    return 0;
  }

  MessagePtr reply = method->reply();
  if (base::Error err =
          client.value->Call(opts.service, opts.method, *arg, reply.get(), nullptr, opts.timeout)) {
    return fail(err.text());
  }
  return printReply(*reply);
}
