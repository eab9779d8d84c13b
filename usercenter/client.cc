#include "usercenter/client.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/deadline.h"
#include "tarvel/http/curl_loop.h"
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

// The unit in which curl counts a transfer's time against its limit.
constexpr std::chrono::milliseconds kCurlTimeStep{1};

// The transport's failure text names the whole address; the query carries the password digest
// and the signature, so the failure names the address without it.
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
      std::make_shared<Cache>(settings.cache_lifetime, settings.cache_sweep_interval,
                              settings.cache_max_entries, std::move(settings.cache_clock));
  client.timeout_ = settings.timeout;
  client.http_options_ = base::HttpClientOptions{.max_body_bytes = settings.max_reply_bytes,
                                                 .ca_file = std::move(settings.ca_file),
                                                 .ca_file_setting = "uc_cfg.ca_file"};
  client.http_ = std::make_shared<base::HttpClient>(client.http_options_);
  client.places_ = std::make_shared<RequestPlaces>(
      settings.max_concurrent_requests, settings.max_concurrent_requests * kWaitingPerPlace);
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

struct Client::Exchange {
  RequestPlaces::Place place;  // held until the exchange ends
  std::string path;
  std::string shown_url;
  base::HttpRequest request;
  std::chrono::steady_clock::time_point started;
  // The caller's deadline when the request was made; its time limit is cut to it.
  base::DeadlineClock::time_point deadline = base::kNoDeadline;
};

base::Result<std::shared_ptr<Client::Exchange>> Client::prepare(
    std::string_view path, const std::map<std::string, std::string>& params,
    base::Result<RequestPlaces::Place> place) const {
  if (!place.ok()) {
    if (place.error.Is(ErrTooManyRequests())) RecordRefusal(path);
    return place.error;
  }
  auto exchange = std::make_shared<Exchange>();
  exchange->place = std::move(place.value);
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

  exchange->request.url =
      fmt::format("{}?{}", parsed.value.prefix, buildQueryString(encodeQuery(query), key_));
  // The caller's deadline (the RPC call's, under a base::DeadlineScope) cuts the own limit.
  base::Result<std::chrono::milliseconds> limit = base::TimeLimit(timeout_);
  if (!limit.ok()) return limit.error;
  exchange->request.timeout = limit.value;
  exchange->deadline = base::CurrentDeadline();
  exchange->path = path;
  exchange->shown_url = std::move(parsed.value.display);
  exchange->started = std::chrono::steady_clock::now();
  return exchange;
}

void Client::Answer::Record(const base::Error& decoding, int32_t status) const {
  RecordRequest(path, started,
                decoding      ? RequestResult::kError
                : status != 0 ? RequestResult::kRefused
                              : RequestResult::kOk);
}

base::Result<Client::Answer> Client::finish(const Exchange& exchange,
                                            base::Result<base::HttpResponse> response) const {
  if (!response.ok() || response.value.status != 200) {
    RecordRequest(exchange.path, exchange.started, RequestResult::kError);
  }
  // The caller's deadline ended the wait on the loop: the error says so as it is.
  if (response.error.Is(base::ErrDeadlineExceeded)) return response.error;
  if (!response.ok()) {
    base::Error err = transportError(response.error, exchange.request.url, exchange.shown_url);
    // Cut short by the caller's deadline: curl's own time limit, set to the time left, may end
    // the transfer a moment before the wait does, and curl rounds the time it has taken up to
    // the millisecond, so that moment may come a little before the deadline itself. Either way
    // the caller's deadline ended it.
    if (base::DeadlineClock::now() + kCurlTimeStep >= exchange.deadline) {
      return base::ErrDeadlineExceeded.Wrap(err.text());
    }
    return err;
  }
  if (response.value.status != 200) {
    return base::Error::Format("http statusCode:{}", response.value.status_text);
  }
  return Answer{std::move(response.value.body), exchange.path, exchange.started};
}

base::Result<Client::Answer> Client::get(std::string_view path,
                                         const std::map<std::string, std::string>& params) const {
  if (!http_) return ErrNotConfigured();
  base::Result<std::shared_ptr<Exchange>> exchange = prepare(path, params, places_->Take());
  if (!exchange.ok()) return exchange.error;
  return finish(*exchange.value, http_->Do(exchange.value->request));
}

tarvel::runtime::Async<base::Result<Client::Answer>> Client::getOnLoop(
    std::string_view path, std::map<std::string, std::string> params) const {
  base::Result<tarvel::http::CurlLoop*> curl = tarvel::http::CurlLoop::ForThisLoop();
  if (!curl.ok()) co_return get(path, params);
  if (!http_) co_return ErrNotConfigured();
  base::Result<std::shared_ptr<Exchange>> exchange =
      prepare(path, params, co_await places_->TakeOnLoop());
  if (!exchange.ok()) co_return exchange.error;
  base::HttpRequest request = exchange.value->request;
  base::HttpClientOptions options = http_options_;
  base::Result<base::HttpResponse> response =
      co_await curl.value->Do(std::move(request), std::move(options));
  co_return finish(*exchange.value, std::move(response));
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
