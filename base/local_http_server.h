#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace base {

// An httplib::Server on 127.0.0.1 at a free port, serving on its own thread from Start until
// destruction; HTTPS when made with a certificate and key. For tests and the local
// substitutes only; link with the `httplib` target.
//
// Its sockets send without delay (TCP_NODELAY): httplib writes an answer's head and body
// separately, and with Nagle's algorithm the body then waits for the client's delayed
// acknowledgement, some 40 ms per request on a kept-alive connection.
//
// Example:
//   base::LocalHttpServer server;
//   server.http().Get("/ok", handler);
//   server.Start();
//   client.Get(server.Url("/ok"), ...);
class LocalHttpServer {
 public:
  LocalHttpServer() : LocalHttpServer("", "") {}
  // HTTPS with the PEM certificate (chain) and key files when `cert_file` is not empty.
  LocalHttpServer(const std::string& cert_file, const std::string& key_file)
      : server_(cert_file.empty() ? std::make_unique<httplib::Server>()
                                  : std::make_unique<httplib::SSLServer>(cert_file.c_str(),
                                                                         key_file.c_str())),
        scheme_(cert_file.empty() ? "http" : "https") {
    server_->set_tcp_nodelay(true);
  }
  ~LocalHttpServer() { Stop(); }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Routes are added here before Start.
  httplib::Server& http() { return *server_; }

  // Binds to `host` at `port` (0 = a free one) and serves; returns false when binding fails
  // or the certificate and key did not load.
  bool Start(const std::string& host = "127.0.0.1", int port = 0) {
    if (!server_->is_valid()) return false;
    port_ = port == 0 ? server_->bind_to_any_port(host)
                      : (server_->bind_to_port(host, port) ? port : -1);
    if (port_ <= 0) return false;
    host_ = host;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // "http://host:port" (or "https://...") followed by `path`.
  std::string Url(const std::string& path = "") const {
    return scheme_ + "://" + host_ + ":" + std::to_string(port_) + path;
  }

 private:
  const std::unique_ptr<httplib::Server> server_;
  const std::string scheme_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace base
