// apollo_watch: one configuration client watching "server.yaml" of application "app" in
// cluster "default", with the local dump on (in the working directory), for a while; then what
// it holds:
//
//   apollo_watch HOST:PORT SECONDS
//
// prints server_yaml="<the cached document>" unmarshal="<Unmarshal's error, or ok>"
// events=<change events> dump_bytes=<size of the dump file> namespace_series=<series of the
// metrics exposition that carry a namespace label> (scripts/bench-apollo-unwatched).

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "apollo/client.h"
#include "base/tree.h"
#include "tarvel/metrics/registry.h"

namespace {

struct Root {
  std::optional<std::map<std::string, base::Tree>> Server;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Server", &Root::Server, "yaml:server.yaml")};
  }
};

size_t namespaceSeries() {
  std::istringstream exposition(tarvel::metrics::Registry::Default().Expose());
  size_t series = 0;
  for (std::string line; std::getline(exposition, line);) {
    series += !line.starts_with('#') && line.find("namespace=\"") != std::string::npos;
  }
  return series;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: apollo_watch HOST:PORT SECONDS\n");
    return 2;
  }
  auto conf = std::make_shared<apollo::Conf>();
  conf->AppID = "app";
  conf->Cluster = "default";
  conf->IP = argv[1];
  conf->NameSpaceNames = {"server.yaml"};
  conf->TagName = "yaml";
  conf->EnableLocalCache = true;
  apollo::ClientPtr client = apollo::NewClient(conf);
  if (base::Error err = client->Start()) {
    fmt::print(stderr, "apollo_watch: {}\n", err.text());
    return 1;
  }
  std::atomic<int> events{0};
  client->OnConfigChange([&](const apollo::ChangeEvent&) { ++events; });
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
  Root root;
  const base::Error unmarshal = client->Unmarshal(&root);
  struct stat dump {};
  stat(".app_default", &dump);
  fmt::print("server_yaml={:?} unmarshal={:?} events={} dump_bytes={} namespace_series={}\n",
             client->GetNameSpaceContent("server.yaml", ""),
             unmarshal ? unmarshal.text() : std::string("ok"), events.load(), dump.st_size,
             namespaceSeries());
  client->Stop();
  return 0;
}
