#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/local_http_server.h"
#include "tools/devstack/usercenter/seed.h"

namespace devstack::usercenter {

struct Options {
  std::string app_name = "merchant";  // the only "app" accepted
  std::string key;                    // shared signing key; never logged
  std::string delay_path;             // answers on this path are held back by `delay`
  std::chrono::milliseconds delay{0};
  std::chrono::seconds token_lifetime = std::chrono::hours(24);
  // HTTPS with this PEM certificate (chain) and key; plain HTTP when empty.
  std::string tls_cert_file = {};
  std::string tls_key_file = {};
  // Threads serving connections, one connection each while it is kept alive; 0 = httplib's
  // default (the cores less one, at least 8).
  size_t server_threads = 0;
  // Requests answered on one kept-alive connection before the centre closes it: 100 is
  // Apache's MaxKeepAliveRequests and was nginx's keepalive_requests before 1.19.10.
  size_t keep_alive_requests = 100;
};

// A substitute user centre for development and tests: it serves the user centre's HTTP API
// from a seed over cpp-httplib.
//
// Every request must carry the configured "app" and a valid "sign" (checked with the client's
// own signing code); a refused request, a wrong password or an unknown token is answered with
// HTTP 200 and a JSON body with a non-zero "status" and a "msg". Logins issue tokens of 32
// hexadecimal digits that token logins accept until they expire.
//
// Thread-safety: requests are served concurrently; Start and Stop come from one thread.
class UserCentre {
 public:
  UserCentre(Seed seed, Options options);
  ~UserCentre() { Stop(); }
  UserCentre(const UserCentre&) = delete;
  UserCentre& operator=(const UserCentre&) = delete;

  // Binds to `host` at `port` (0 = a free one) and serves; false when binding fails.
  bool Start(const std::string& host = "127.0.0.1", int port = 0);
  // Wakes held-back answers and stops serving.
  void Stop();

  int port() const { return http_.port(); }
  std::string Url(const std::string& path = "") const { return http_.Url(path); }

 private:
  using Handler = std::function<nlohmann::json(const httplib::Request&)>;

  void route(const std::string& path, Handler handler);
  bool signatureValid(const httplib::Request& request) const;
  void holdBack();
  const SeedUser* userById(int64_t id) const;
  const SeedUser* userByName(const std::string& name) const;

  nlohmann::json login(const httplib::Request& request);
  nlohmann::json tokenLogin(const httplib::Request& request);
  nlohmann::json password(const httplib::Request& request);
  nlohmann::json resetPassword(const httplib::Request& request) const;
  nlohmann::json getUserInfo(const httplib::Request& request) const;
  nlohmann::json getPurview(const httplib::Request& request) const;
  nlohmann::json sectionsTree(const httplib::Request& request) const;
  nlohmann::json sectionUsers(const httplib::Request& request) const;
  nlohmann::json jobs(const httplib::Request& request) const;
  nlohmann::json verifyServerApi(const httplib::Request& request) const;

  nlohmann::json sectionNode(const nlohmann::json& section, int depth) const;
  nlohmann::json loginRecord(const SeedUser& user, const std::string& token, int64_t expires) const;

  // Constant after construction.
  const Seed seed_;
  const Options options_;

  struct IssuedToken {
    int64_t user_id;
    int64_t expires;  // Unix seconds
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::string> password_md5_;  // by user name; guarded by mutex_
  std::map<std::string, IssuedToken> tokens_;        // guarded by mutex_
  bool stopping_ = false;                            // guarded by mutex_
  std::condition_variable stopped_;

  base::LocalHttpServer http_;
};

}  // namespace devstack::usercenter
