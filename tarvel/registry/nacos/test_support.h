#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/eventually.h"
#include "base/http_client.h"
#include "base/manual_clock.h"
#include "tools/devstack/nacos/naming_server.h"

// Helpers shared by this directory's tests: the substitute naming server on 127.0.0.1 and a
// way to look at what it holds.
namespace tarvel::nacos::testing_support {

using std::chrono::milliseconds;

// A loopback port with nothing listening on it.
inline uint64_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  close(fd);
  return ntohs(addr.sin_port);
}

// The substitute naming server, started on a free loopback port; HTTPS with a certificate and
// key.
class Substitute {
 public:
  explicit Substitute(devstack::nacos::ExpiryTimes expiry = {}, const std::string& cert_file = "",
                      const std::string& key_file = "")
      : server_(expiry, cert_file, key_file) {}
  // Plain HTTP, the store timing beats on `now`.
  Substitute(devstack::nacos::ExpiryTimes expiry, devstack::nacos::NamingStore::Now now)
      : server_(expiry, "", "", std::move(now)) {}
  bool started() const { return started_; }
  uint64_t port() const { return static_cast<uint64_t>(server_.port()); }

  // Beats the server has taken so far.
  uint64_t Beats() { return server_.store().Beats(); }
  // List answers the server has given so far: subscriptions poll them.
  uint64_t Lists() { return server_.store().Lists(); }

  // The hosts of the list answer for `query` (an Open API query string).
  nlohmann::json Hosts(const std::string& query) {
    base::Result<base::HttpResponse> answer =
        http_.Get(server_.Url() + "/nacos/v1/ns/instance/list?" + query, milliseconds(5000));
    if (!answer.ok() || answer.value.status != 200) return nullptr;
    return nlohmann::json::parse(answer.value.body)["hosts"];
  }
  // Everything registered, as GET /devstack/instances answers it.
  nlohmann::json Dump() {
    base::Result<base::HttpResponse> answer =
        http_.Get(server_.Url() + "/devstack/instances", milliseconds(5000));
    return answer.ok() ? nlohmann::json::parse(answer.value.body) : nullptr;
  }
  // Sends a request to the server directly, as another client would.
  long Send(const std::string& method, const std::string& path_and_query) {
    base::HttpRequest request{method, server_.Url() + path_and_query, "", "", milliseconds(5000)};
    base::Result<base::HttpResponse> answer = http_.Do(request);
    return answer.ok() ? answer.value.status : 0;
  }

 private:
  devstack::nacos::NamingServer server_;
  bool started_ = server_.Start("127.0.0.1", 0);
  // Declared after the server so that it goes first and closes its kept-alive connections.
  base::HttpClient http_;
};

// Moves the server's clock on by `steps` x `step`, each time waiting for a beat that comes
// after the move, so that the last beat the server saw is at most one step old; false when a
// beat does not come.
inline bool AdvanceWithBeats(base::ManualClock& clock, Substitute& server, int steps,
                             milliseconds step) {
  for (int i = 0; i < steps; ++i) {
    clock.Advance(step);
    const uint64_t beats = server.Beats();
    if (!base::Eventually([&] { return server.Beats() > beats; })) return false;
  }
  return true;
}

// True once the server has answered `polls` more lists, so that a subscription polling alone
// has had all but the last of them reported.
inline bool ListsPolled(Substitute& server, uint64_t polls) {
  const uint64_t lists = server.Lists();
  return base::Eventually([&] { return server.Lists() >= lists + polls; });
}

}  // namespace tarvel::nacos::testing_support
