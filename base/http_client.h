#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT or DELETE
  std::string url;
  std::string body;            // sent for POST and PUT
  std::string content_type;    // e.g. "application/x-www-form-urlencoded"; none when empty
  // Limit over the whole exchange: connect, send, wait and read the body. Zero means none.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  long status = 0;          // e.g. 201
  std::string status_text;  // the status line without the protocol, e.g. "201 Created"
  std::string body;         // the whole body, whatever the status
};

// What a client allows for every request it sends.
struct HttpClientOptions {
  // The largest response body taken; a longer one stops the transfer and fails the request.
  size_t max_body_bytes = size_t{4} << 20;
  // The proxy every request goes through ("http://host:port"); empty means none. Proxy
  // variables of the environment (http_proxy, all_proxy, ...) are never read.
  std::string proxy = {};
  // PEM file of the CAs that https:// servers' certificates are verified against, and no
  // others; empty means the system's store (base::SystemCaStore, the one tarvel's TLS trusts).
  // Verification (chain and host name) is always on.
  std::string ca_file = {};
  // The setting through which an operator gives ca_file, e.g. "uc_cfg.ca_file". When ca_file is
  // empty and the system's store cannot be read, the error says so and names the ways out:
  // installing ca-certificates, or this setting.
  std::string ca_file_setting = {};
};

// An HTTP/1.1 client over libcurl.
//
// Connections are kept alive and reused across requests: the client keeps a pool of transfer
// handles, each with its own connection cache; a request takes one, runs without holding any
// lock, and gives it back.
//
// Thread-safety: Do may be called from any number of threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the whole answer. Any status is a success here; an error means
  // the exchange itself failed (no connection, time limit passed, malformed answer, body over
  // the client's maximum, stopped), and its text says why. A stop request on `stop` aborts the exchange in flight; it is
  // noticed within about a second.
  Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop = {});

  Result<HttpResponse> Get(std::string url, std::chrono::milliseconds timeout);

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> handle);

  const HttpClientOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mutex_
};

// Escapes `text` for use as a query name or value: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte becomes %XX with upper-case hex digits.
std::string QueryEscape(std::string_view text);

}  // namespace base
