#include "usercenter/client.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/deadline.h"
#include "usercenter/api_paths.h"
#include "usercenter/metrics.h"
#include "usercenter/tools.h"
#include "usercenter/url.h"

namespace usercenter {
namespace {

constexpr int64_t kDefaultCacheSeconds = 864000;
constexpr int64_t kDefaultTimeoutSeconds = 5;
// Longer settings are cut to this, which keeps the clock arithmetic in range.
constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;

std::chrono::seconds boundedSeconds(int64_t seconds) {
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

// The transport's failure text names the whole address; the query carries the password digest
// and the signature, so the failure names the address without it.
// A place among the requests under way; empty when all places are taken.
class RequestSlot {
 public:
  RequestSlot(std::atomic<size_t>& under_way, size_t places) : under_way_(&under_way) {
    if (under_way.fetch_add(1) >= places && places != 0) {
      under_way.fetch_sub(1);
      under_way_ = nullptr;
    }
  }
  ~RequestSlot() {
    if (under_way_ != nullptr) under_way_->fetch_sub(1);
  }
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  explicit operator bool() const { return under_way_ != nullptr; }

 private:
  std::atomic<size_t>* under_way_;
};

base::Error transportError(const base::Error& failure, const std::string& url,
                           const std::string& shown_url) {
  std::string_view text = failure.text();
  std::string prefix = fmt::format("GET {}: ", url);
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return base::Error::Format("Get \"{}\": {}", shown_url, text);
}

}  // namespace

Client New(Settings settings) {
  Client client;
  client.url_ = std::move(settings.url);
  client.app_name_ = std::move(settings.app_name);
  client.key_ = std::move(settings.key);
  client.token_cache_ =
      std::make_shared<Cache>(settings.cache_lifetime, settings.cache_sweep_interval);
  client.timeout_ = settings.timeout;
  client.http_ = std::make_shared<base::HttpClient>(
      base::HttpClientOptions{.max_body_bytes = settings.max_reply_bytes,
                              .ca_file = std::move(settings.ca_file)});
  client.max_concurrent_requests_ = settings.max_concurrent_requests;
  client.requests_under_way_ = std::make_shared<std::atomic<size_t>>(0);
  return client;
}

Client New() { return Client(); }
Client New(std::string_view) { return Client(); }
Client New(std::string_view, std::string_view) { return Client(); }

Client New(std::string_view url, std::string_view app_name, std::string_view key) {
  return New(url, app_name, key, kDefaultCacheSeconds, kDefaultTimeoutSeconds);
}

Client New(std::string_view url, std::string_view app_name, std::string_view key,
           int64_t cache_seconds) {
  return New(url, app_name, key, cache_seconds, kDefaultTimeoutSeconds);
}

Client New(std::string_view url, std::string_view app_name, std::string_view key,
           int64_t cache_seconds, int64_t timeout_seconds) {
  Settings settings;
  settings.url = url;
  settings.app_name = app_name;
  settings.key = key;
  settings.cache_lifetime = boundedSeconds(cache_seconds);
  settings.cache_sweep_interval = boundedSeconds(cache_seconds);
  settings.timeout = boundedSeconds(std::max<int64_t>(timeout_seconds, 0));
  return New(std::move(settings));
}

base::Result<std::string> Client::get(std::string_view path,
                                      const std::map<std::string, std::string>& params) const {
  if (!http_) return ErrNotConfigured();
  const RequestSlot slot(*requests_under_way_, max_concurrent_requests_);
  if (!slot) {
    RecordRefusal(path);
    return ErrTooManyRequests();
  }
  auto parsed = parseUrl(joinPath(url_, path));
  if (!parsed.ok()) return parsed.error;
  Query& query = parsed.value.query;
  query["app"] = {app_name_};
  query["timestamp"] = {std::to_string(std::time(nullptr))};
  for (const auto& [name, value] : params) {
    if (name.find("[]") == std::string::npos) {
      query[name] = {value};
      continue;
    }
    std::vector<std::string>& values = query[name];
    std::string_view rest = value;
    for (size_t bar; (bar = rest.find('|')) != std::string_view::npos;
         rest.remove_prefix(bar + 1)) {
      values.emplace_back(rest.substr(0, bar));
    }
    values.emplace_back(rest);
  }

  std::string url =
      fmt::format("{}?{}", parsed.value.prefix, buildQueryString(encodeQuery(query), key_));
  // The caller's deadline (the RPC call's, under a base::DeadlineScope) cuts the own limit.
  base::Result<std::chrono::milliseconds> limit = base::TimeLimit(timeout_);
  if (!limit.ok()) return limit.error;
  const auto started = std::chrono::steady_clock::now();
  auto response = http_->Get(url, limit.value);
  RecordRequest(path, started, response.ok() && response.value.status == 200);
  if (!response.ok()) return transportError(response.error, url, parsed.value.display);
  if (response.value.status != 200) {
    return base::Error::Format("http statusCode:{}", response.value.status_text);
  }
  return std::move(response.value.body);
}

std::string Client::ServerApi(std::string_view url, std::string_view from, std::string_view key,
                              std::string_view ip) const {
  std::string time = std::to_string(std::time(nullptr));
  std::string query = fmt::format("_from={}&_time={}&_ip={}", from, time, ip);
  std::string_view separator = url.find('?') != std::string_view::npos ? "&" : "?";
  return fmt::format("{}{}{}&_sign={}", url, separator, query, serverApiSign(from, time, ip, key));
}

base::Result<bool> Client::VerifyServerApi(std::string_view from, std::string_view time,
                                           std::string_view ip, std::string_view apisign) const {
  if (from.empty() || time.empty() || ip.empty() || apisign.empty()) {
    return {false, ErrInvalidArgument()};
  }
  Resp reply;
  base::Error err = call(api_path::kVerifyServer,
                         {{"from", std::string(from)},
                          {"time", std::string(time)},
                          {"ip", std::string(ip)},
                          {"apisign", std::string(apisign)}},
                         reply);
  if (err) return {false, err};
  return true;
}

}  // namespace usercenter
