#include "base/http_exchange.h"

#include <string_view>

#include "base/openssl_setup.h"

namespace base {
namespace {

// Keeps the text of the last status line ("HTTP/1.1 201 Created" -> "201 Created"); a 100
// Continue or a redirect's line is replaced by the final one.
size_t readStatusLine(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    static_cast<std::string*>(user)->assign(rest);
  }
  return size * count;
}

// The request target ("/path?query") of an http(s) URL that curl would send as it is: no
// fragment, no dot segment to remove and no byte that curl would escape first. Empty when
// there is none. curl formats the whole URL byte by byte when it takes it apart and when it
// writes the request line; given only the origin and the target, it copies the target once.
std::string_view plainTarget(std::string_view url) {
  const size_t scheme_end = url.starts_with("http://")    ? 7
                            : url.starts_with("https://") ? 8
                                                          : std::string_view::npos;
  if (scheme_end == std::string_view::npos) return {};
  const size_t target = url.find_first_of("/?", scheme_end);
  if (target == std::string_view::npos || url[target] != '/') return {};
  const std::string_view rest = url.substr(target);
  if (rest.find("/.") != std::string_view::npos) return {};
  for (char c : rest) {
    if (c <= ' ' || c >= 0x7f || c == '#') return {};
  }
  return rest;
}

// Called by curl during the transfer; a non-zero result aborts it.
int abortWhenStopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

void InitCurlOnce() {
  InitOpenssl();
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

// Returning less than it was given makes curl stop the transfer (CURLE_WRITE_ERROR).
size_t HttpExchange::appendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (bytes > sink->max_bytes - sink->body->size()) {
    sink->overflowed = true;
    return 0;
  }
  sink->body->append(data, bytes);
  return bytes;
}

HttpExchange::HttpExchange(CURL* curl, HttpRequest request, const HttpClientOptions& options,
                           const std::stop_token* stop)
    : curl_(curl), request_(std::move(request)), sink_{&response_.body, options.max_body_bytes} {
  curl_easy_reset(curl_);
  // Through a proxy the request line carries the whole URL.
  const std::string_view target = options.proxy.empty() ? plainTarget(request_.url) : "";
  if (target.empty()) {
    curl_easy_setopt(curl_, CURLOPT_URL, request_.url.c_str());
  } else {
    origin_.assign(request_.url, 0, request_.url.size() - target.size());
    target_ = target;
    curl_easy_setopt(curl_, CURLOPT_URL, origin_.c_str());
    curl_easy_setopt(curl_, CURLOPT_REQUEST_TARGET, target_.c_str());
  }
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, curl_error_);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink_);
  // A declared length over the maximum is refused before any of the body is read.
  curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_body_bytes));
  // An empty proxy also keeps curl from taking one from the environment.
  curl_easy_setopt(curl_, CURLOPT_PROXY, options.proxy.c_str());
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, readStatusLine);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &response_.status_text);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options.ca_file.empty()) {
    // The store tarvel's own TLS trusts too, rather than curl's build-time paths.
    const CaStore& system = SystemCaStore();
    curl_easy_setopt(curl_, CURLOPT_CAINFO, system.file.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAPATH, system.dir.c_str());
    missing_store_hint_ =
        fmt::format("the system's CA store is missing: install ca-certificates, or set {}",
                    options.ca_file_setting.empty() ? "a CA file" : options.ca_file_setting);
  } else {
    // Only the file: curl's default directory of the system's CAs would be trusted beside it.
    curl_easy_setopt(curl_, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
  }
  if (stop != nullptr && stop->stop_possible()) {
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, abortWhenStopped);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, stop);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  }

  if (request_.method == "POST" || request_.method == "PUT") {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request_.body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request_.body.size()));
  }
  if (request_.method != "GET" && request_.method != "POST") {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }

  if (!request_.content_type.empty()) {
    headers_ = curl_slist_append(headers_, ("Content-Type: " + request_.content_type).c_str());
  }
  // Without this curl waits for "100 Continue" before sending a larger body.
  headers_ = curl_slist_append(headers_, "Expect:");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
}

HttpExchange::~HttpExchange() {
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers_);
}

Result<HttpResponse> HttpExchange::Finish(CURLcode code) {
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response_.status);
  if (code != CURLE_OK) {
    const bool too_long = sink_.overflowed || code == CURLE_FILESIZE_EXCEEDED;
    std::string reason =
        too_long ? fmt::format("response body over the maximum of {} bytes", sink_.max_bytes)
        : code == CURLE_ABORTED_BY_CALLBACK ? "stopped"
        : curl_error_[0] != '\0'            ? curl_error_
                                            : curl_easy_strerror(code);
    if (code == CURLE_SSL_CACERT_BADFILE && !missing_store_hint_.empty()) {
      reason += " (" + missing_store_hint_ + ")";
    }
    return Error::Format("{} {}: {}", request_.method, request_.url, reason);
  }
  return std::move(response_);
}

}  // namespace base
