/*
 * Sends HTTP requests through pooled libcurl handles. Do takes a handle, lets an HttpExchange set
 * it up and interpret the result, and returns it to the pool only after success. The mutex guards
 * the idle list alone, so transfers run in parallel, each on a handle it owns.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include "base/http_exchange.h"

namespace base {
namespace {

// At most this many idle handles (and so kept-alive connection caches) are kept.
constexpr size_t kMaxIdleHandles = 16;

}  // namespace

// Sole owner of one curl handle. curl_easy_init may return null, which Do checks before use.
struct HttpClient::Handle {
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
  CURL* curl;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  InitCurlOnce();
}

// Defined here because destroying idle_ needs the complete Handle type, which the header only
// declares.
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  // Created after the lock is released, so a slow handle setup does not hold up other threads.
  return std::make_unique<Handle>();
}

void HttpClient::give(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, std::stop_token stop) {
  std::unique_ptr<Handle> handle = take();
  if (handle->curl == nullptr) return Error::New("http: cannot create a transfer handle");
  Result<HttpResponse> response;
  {
    // The inner block ends the exchange before the handle goes back; otherwise another thread
    // could take a handle this exchange is still attached to.
    HttpExchange exchange(handle->curl, request, options_, &stop);
    response = exchange.Finish(curl_easy_perform(handle->curl));
  }
  // A failed transfer may leave its connection in any state; start the next one afresh.
  if (response.ok()) give(std::move(handle));
  return response;
}

Result<HttpResponse> HttpClient::Get(std::string url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  return Do(request);
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The bytes must be unsigned: 0xC3 gives indexes 12 and 3, hence "%C3", while a negative char
  // would index before the table.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace base
