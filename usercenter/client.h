#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "tarvel/runtime/async.h"
#include "usercenter/cache.h"
#include "usercenter/errors.h"
#include "usercenter/json_decode.h"
#include "usercenter/records.h"
#include "usercenter/request_places.h"

namespace usercenter {

// Requests that may wait for a place, per place of Settings::max_concurrent_requests.
inline constexpr size_t kWaitingPerPlace = 16;

// Settings of a client; see New for the positional form and its defaults.
struct Settings {
  std::string url;       // base address: scheme, host, optional port, path prefix and query
  std::string app_name;  // sent as "app"
  std::string key;       // shared with the user centre; signs every request, never sent
  std::chrono::milliseconds cache_lifetime = std::chrono::seconds(864000);
  std::chrono::milliseconds cache_sweep_interval = std::chrono::seconds(864000);
  std::chrono::milliseconds timeout = std::chrono::seconds(5);  // whole exchange; 0 = none
  // The largest reply body taken; a longer one fails the call. Organisation trees are the
  // largest replies.
  size_t max_reply_bytes = size_t{8} << 20;
  // Requests under way at once through the client and its copies. One more waits for a place,
  // first come first served, within its caller's deadline (RequestPlaces); only when
  // kWaitingPerPlace times this many wait already is it refused at once, unsent, with
  // ErrTooManyRequests, and counted. 0 means no cap.
  size_t max_concurrent_requests = 64;
  // For an https:// url: PEM file of the CAs that sign the user centre's certificate; empty
  // means the system's store.
  std::string ca_file = {};
  // The most entries the token cache holds; past it the entries set longest ago go first
  // (Cache), before their lifetime ends: GetUserInfo, UserPurviews, GetPurview and P then
  // answer for that user as for an expired login. 0 means no bound.
  size_t cache_max_entries = 100'000;
  // The clock the token cache measures lifetimes on; tests pass one they control.
  Cache::Now cache_clock = Cache::Clock::now;
};

// The client side of the user centre: signed HTTP GET calls, and a token cache of the users
// that logged in through it.
//
// A Client is a small value: copies share one token cache and one HTTP connection pool, and
// the cache's sweep thread stops when the last copy is destroyed. Nothing changes a client
// after New, so one client (or its copies) may be used from any number of threads at once; no
// lock is held while a request is under way.
//
// Each request may take TimeOut, or less under a deadline of the calling thread
// (base::DeadlineScope: the time left of the RPC call it serves); a request whose deadline has
// passed is not sent and fails with base::ErrDeadlineExceeded.
//
// At most Settings::max_concurrent_requests requests are under way at once; one more waits for
// a place (RequestPlaces) within that deadline, on its event loop without a thread when it
// runs there.
//
// An empty client (made by New with fewer than three values) sends nothing: its calls fail
// with ErrNotConfigured, it caches nothing, and P is false.
class Client {
 public:
  // An empty client.
  Client() = default;

  const std::string& Url() const { return url_; }
  const std::string& AppName() const { return app_name_; }
  const std::string& Key() const { return key_; }
  // The token cache; null for an empty client.
  const std::shared_ptr<Cache>& TokenCache() const { return token_cache_; }
  std::chrono::milliseconds TimeOut() const { return timeout_; }

  // --- Login and users ---

  // Logs `username` in with `password` (sent as its Md5) from `ip`, caches the processed user
  // record under its token and returns it. Fails with ErrInvalidArgument when a text is empty.
  // When the reply does not decode but carries a message, the decoding failure is written as
  // one line on standard output and the error is the message.
  base::Result<UserInfo> Login(std::string_view username, std::string_view password,
                               std::string_view ip) const;

  // Logs a user in with a token of an earlier login, as Login does. The token must be 32 ASCII
  // letters or digits, else ErrInvalidArgument.
  base::Result<UserInfo> VerifyTokenLogin(std::string_view token) const;

  // Login and VerifyTokenLogin as coroutines (tarvel/runtime/async.h), with the same rules,
  // texts and cache: on an event loop's thread the exchange runs on that loop
  // (tarvel::http::CurlLoop) and the caller is suspended meanwhile, holding no thread; the
  // caller's deadline ends the wait with base::ErrDeadlineExceeded. Awaited off a loop, the
  // exchange blocks the calling thread as Login does. The client must outlive the co_await.
  tarvel::runtime::Async<base::Result<UserInfo>> LoginOnLoop(std::string username,
                                                             std::string password,
                                                             std::string ip) const;
  tarvel::runtime::Async<base::Result<UserInfo>> VerifyTokenLoginOnLoop(std::string token) const;

  // Changes a user's password (both sent as their Md5).
  base::Error Password(std::string_view username, std::string_view ori_password,
                       std::string_view new_password) const;

  // Asks the user centre to reset the password of the user with this e-mail address, which must
  // be a lower-case address such as "a.b@example.com", else ErrInvalidArgument.
  base::Error ResetPassword(std::string_view email) const;

  // The cached record of a logged-in user; ErrTokenExpired without one. Sends nothing.
  base::Result<UserInfo> GetUserInfo(std::string_view token) const;

  // The records of the users with these identifiers, as received (not processed, not cached).
  base::Result<std::map<int64_t, UserInfo>> GetUsersInfo(const std::vector<std::string>& ids) const;

  // `url` with "_from", "_token" and "_ip" appended, unescaped and unsigned. Sends nothing.
  std::string TokenLogin(std::string_view url, std::string_view token, std::string_view ip) const;

  // --- Organisation (the "data" of the reply, passed on as received) ---

  base::Result<JsonObject> GetSectionsTree(int64_t id) const;
  base::Result<JsonObject> SectionUsers(int64_t id) const;
  base::Result<std::vector<JsonObject>> GetJobs(int64_t id) const;
  base::Result<std::vector<JsonObject>> UserJobs(int64_t user_id) const;
  base::Result<std::vector<JsonObject>> Ops() const;
  base::Result<std::vector<JsonObject>> Teams() const;

  // --- Permissions of a logged-in user ---

  // Fetches the user's permission maps for these application keys and caches them for
  // GetPurview. ErrPurviewTokenExpired when the token has no cached user.
  base::Result<AppPurviews> UserPurviews(std::string_view token,
                                         const std::vector<std::string>& apps) const;

  // The permission map of one application from the last UserPurviews of the user, dropped by
  // the user's next login. ErrPurviewTokenExpired when any of them is missing. Sends nothing.
  base::Result<Purview> GetPurview(std::string_view token, std::string_view app) const;

  // Whether the logged-in user holds the purviews of `expression`: "a|b" any of them, "a&b"
  // all of them ("|" is split first, one level only), else the name itself. The names are
  // those of application number `app` in the login record, or of all applications for 0. An
  // empty name never matches. False without a cached user. Sends nothing.
  bool P(std::string_view token, std::string_view expression, int64_t app) const;

  // --- Signed links between servers ---

  // `url` with "_from", "_time" (now), "_ip" and their signature "_sign" under `key` appended.
  // Sends nothing.
  std::string ServerApi(std::string_view url, std::string_view from, std::string_view key,
                        std::string_view ip) const;

  // Asks the user centre whether a link made by ServerApi is genuine. ErrInvalidArgument when a
  // text is empty.
  base::Result<bool> VerifyServerApi(std::string_view from, std::string_view time,
                                     std::string_view ip, std::string_view apisign) const;

 private:
  friend Client New(Settings settings);

  // The body of a 200 answer, and what its request's metrics need once it is decoded.
  struct Answer {
    std::string body;
    std::string path;
    std::chrono::steady_clock::time_point started;

    // Counts the request: "error" when the body did not decode (`decoding`), "refused" when
    // the reply's `status` is not 0, else "ok".
    void Record(const base::Error& decoding, int32_t status) const;
  };

  // Sends a signed GET of Url + `path` with `params` and returns the 200 answer, which the
  // caller decodes and then records (Answer::Record); a request that got no such answer is
  // counted here. Waits for a place when max_concurrent_requests are under way;
  // ErrTooManyRequests at once when the line of those waiting is full too.
  // A name containing "[]" is sent once for each "|"-separated piece of its value. The path
  // goes in front of any query of Url. Redirects are not followed: any status but 200 fails
  // with "http statusCode:" and the status line's text.
  base::Result<Answer> get(std::string_view path,
                           const std::map<std::string, std::string>& params) const;
  // get on the calling thread's event loop, suspending the caller; off a loop, get.
  tarvel::runtime::Async<base::Result<Answer>> getOnLoop(
      std::string_view path, std::map<std::string, std::string> params) const;

  // One request of get: its place among those under way, its signed address and its limit.
  // Fails with the failure to get `place`, counting a refusal at the full line.
  struct Exchange;
  base::Result<std::shared_ptr<Exchange>> prepare(std::string_view path,
                                                  const std::map<std::string, std::string>& params,
                                                  base::Result<RequestPlaces::Place> place) const;
  // What get returns for the exchange's answer.
  base::Result<Answer> finish(const Exchange& exchange,
                              base::Result<base::HttpResponse> response) const;

  // Sends a request and decodes its reply into `reply`; fails with the transport or decoding
  // failure, or with the reply's message when its status is not 0.
  template <typename Reply>
  base::Error call(std::string_view path, const std::map<std::string, std::string>& params,
                   Reply& reply) const;

  // Fills PurviewsJson and the joined Purviews, caches the record under its token and drops
  // the user's cached permission maps.
  UserInfo cacheUser(UserInfo user) const;
  // The path and parameters of a login request; ErrInvalidArgument for texts not allowed.
  struct LoginRequest {
    std::string_view path;
    std::map<std::string, std::string> params;
  };
  static base::Result<LoginRequest> passwordLogin(std::string_view username,
                                                  std::string_view password, std::string_view ip);
  static base::Result<LoginRequest> tokenLogin(std::string_view token);
  base::Result<UserInfo> login(const base::Result<LoginRequest>& request,
                               bool tell_decoding_failure) const;
  tarvel::runtime::Async<base::Result<UserInfo>> loginOnLoop(base::Result<LoginRequest> request,
                                                             bool tell_decoding_failure) const;
  base::Result<UserInfo> finishLogin(const Answer& answer, bool tell_decoding_failure) const;
  std::shared_ptr<const UserInfo> cachedUser(std::string_view token) const;

  std::string url_;
  std::string app_name_;
  std::string key_;
  std::shared_ptr<Cache> token_cache_;
  std::chrono::milliseconds timeout_{0};
  base::HttpClientOptions http_options_;
  std::shared_ptr<base::HttpClient> http_;
  std::shared_ptr<RequestPlaces> places_;
};

template <typename Reply>
base::Error Client::call(std::string_view path, const std::map<std::string, std::string>& params,
                         Reply& reply) const {
  auto answer = get(path, params);
  if (!answer.ok()) return answer.error;
  base::Error err = DecodeJson(answer.value.body, reply);
  answer.value.Record(err, reply.Status);
  if (err) return err;
  if (reply.Status != 0) return base::Error::New(reply.Msg);
  return {};
}

// A client with its own, empty token cache.
Client New(Settings settings);

// The client of `url`, `app_name` and `key`. `cache_seconds` (default 864000, 10 days) is both
// the lifetime of a cached entry and the interval of the cache's sweep; `timeout_seconds`
// (default 5) limits one HTTP exchange. With fewer than three values the client is empty.
Client New();
Client New(std::string_view url);
Client New(std::string_view url, std::string_view app_name);
Client New(std::string_view url, std::string_view app_name, std::string_view key);
Client New(std::string_view url, std::string_view app_name, std::string_view key,
           int64_t cache_seconds);
Client New(std::string_view url, std::string_view app_name, std::string_view key,
           int64_t cache_seconds, int64_t timeout_seconds);

}  // namespace usercenter
