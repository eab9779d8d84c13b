#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace apollo {

// What a GET got: its status, and the whole body of a 200.
struct reply {
  long status = 0;
  std::optional<std::string> body;  // none unless the status is 200
};

// Sends the client's GET requests.
class requester {
 public:
  virtual ~requester() = default;

  // GETs `url` within `limit` (none: the requester's own time limit). Status 200 gives the
  // whole body; any other status gives the status alone, no error; an exchange that fails (no
  // connection, time limit, stopped through `stop`) gives the error. Thread-safe.
  virtual base::Result<reply> request(const std::string& url, std::stop_token stop,
                                      std::optional<std::chrono::milliseconds> limit = {}) = 0;
};

using RequesterPtr = std::unique_ptr<requester>;

// A requester over its own HTTP client, with one time limit over each whole exchange and a
// maximum body of kMaxDocumentBytes.
class httprequester : public requester {
 public:
  // The largest answer taken: a configuration document, or a notification list.
  static constexpr size_t kMaxDocumentBytes = size_t{16} << 20;

  // `ca_file`: the CAs of an https:// service (empty: the system's store).
  httprequester(std::chrono::milliseconds timeout, const std::string& ca_file)
      : timeout_(timeout),
        client{{.max_body_bytes = kMaxDocumentBytes,
                .ca_file = ca_file,
                .ca_file_setting = "apollo_ca_file (ca_file in apollo.json)"}} {}

  base::Result<reply> request(const std::string& url, std::stop_token stop,
                              std::optional<std::chrono::milliseconds> limit = {}) override;

 private:
  const std::chrono::milliseconds timeout_;
  base::HttpClient client;
};

}  // namespace apollo
