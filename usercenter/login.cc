// The user-record operations of Client: logins, passwords and users.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "usercenter/api_paths.h"
#include "usercenter/client.h"
#include "usercenter/tools.h"
#include "usercenter/validate.h"

namespace usercenter {
namespace {

// Cache key built from the user id, for example "purview:7" for id 7. Entries for users themselves
// are keyed by token instead.
std::string purviewKey(int64_t id) { return fmt::format("purview:{}", id); }

// The decoded purviews text; not well-formed JSON gives an empty map.
Purview decodePurviews(const std::string& text) {
  // The error is dropped on purpose of the caller's needs: a type mismatch still leaves the usable
  // part, so {"1":["a",2]} gives group "1" with "a" and an empty name.
  Purview purviews;
  (void)DecodeJson(text, purviews);
  return purviews;
}

// The distinct names of all groups, in the order of their first appearance, joined with ",".
std::string joinDistinctNames(const Purview& purviews) {
  // Both containers hold views into the strings of `purviews`, which must stay unchanged until the
  // join has copied them into the result.
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  for (const auto& [group, group_names] : purviews) {
    for (const std::string& name : group_names) {
      // `second` is true only when the name was not yet in the set. Groups
      // {"1":["a","b"],"2":["b","c"]} therefore give "a,b,c".
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  return fmt::format("{}", fmt::join(names, ","));
}

}  // namespace

// Checks and builds the request without sending it, so the blocking and the loop login share the
// same rules. The password goes into the parameters as its MD5 digest, and the views are copied,
// so the request does not depend on the caller's strings.
base::Result<Client::LoginRequest> Client::passwordLogin(std::string_view username,
                                                         std::string_view password,
                                                         std::string_view ip) {
  if (username.empty() || password.empty() || ip.empty()) return ErrInvalidArgument();
  return LoginRequest{
      api_path::kLogin,
      {{"username", std::string(username)}, {"password", Md5(password)}, {"ip", std::string(ip)}}};
}

base::Result<Client::LoginRequest> Client::tokenLogin(std::string_view token) {
  if (!isToken(token)) return ErrInvalidArgument();
  return LoginRequest{api_path::kTokenLogin, {{"token", std::string(token)}}};
}

UserInfo Client::cacheUser(UserInfo user) const {
  // The order matters: `Purviews` arrives as JSON text and is replaced by the joined names on the
  // next line, after which it could no longer be decoded.
  user.PurviewsJson = decodePurviews(user.Purviews);
  user.Purviews = joinDistinctNames(user.PurviewsJson);
  if (token_cache_) {
    // Stored only after both fields are rewritten, so a later GetUserInfo returns the same form as
    // the login did. The entry under the user's purview key is dropped at each login.
    token_cache_->Set(user.Token, user);
    token_cache_->Delete(purviewKey(user.Id));
  }
  return user;
}

// Null means either that the client has no cache or that the token has no entry; GetUserInfo
// reports both as an expired token.
std::shared_ptr<const UserInfo> Client::cachedUser(std::string_view token) const {
  if (!token_cache_) return nullptr;
  return token_cache_->Get<UserInfo>(std::string(token));
}

base::Result<UserInfo> Client::finishLogin(const Answer& answer, bool tell_decoding_failure) const {
  LoginResp reply;
  base::Error err = DecodeJson(answer.body, reply);
  answer.Record(err, reply.Status);
  if (err) {
    if (!tell_decoding_failure || reply.Msg.empty()) return err;
    std::fputs((err.text() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return base::Error::New(reply.Msg);
  }
  if (reply.Status != 0) return base::Error::New(reply.Msg);
  return cacheUser(std::move(reply.Userinfo));
}

base::Result<UserInfo> Client::login(const base::Result<LoginRequest>& request,
                                     bool tell_decoding_failure) const {
  if (!request.ok()) return request.error;
  auto answer = get(request.value.path, request.value.params);
  if (!answer.ok()) return answer.error;
  return finishLogin(answer.value, tell_decoding_failure);
}

tarvel::runtime::Async<base::Result<UserInfo>> Client::loginOnLoop(
    base::Result<LoginRequest> request, bool tell_decoding_failure) const {
  if (!request.ok()) co_return request.error;
  base::Result<Answer> answer =
      co_await getOnLoop(request.value.path, std::move(request.value.params));
  if (!answer.ok()) co_return answer.error;
  co_return finishLogin(answer.value, tell_decoding_failure);
}

base::Result<UserInfo> Client::Login(std::string_view username, std::string_view password,
                                     std::string_view ip) const {
  return login(passwordLogin(username, password, ip), /*tell_decoding_failure=*/true);
}

base::Result<UserInfo> Client::VerifyTokenLogin(std::string_view token) const {
  return login(tokenLogin(token), /*tell_decoding_failure=*/false);
}

tarvel::runtime::Async<base::Result<UserInfo>> Client::LoginOnLoop(std::string username,
                                                                   std::string password,
                                                                   std::string ip) const {
  // This function is no coroutine itself: the arguments are checked and hashed at the call, and
  // only the returned coroutine does the waiting.
  return loginOnLoop(passwordLogin(username, password, ip), /*tell_decoding_failure=*/true);
}

tarvel::runtime::Async<base::Result<UserInfo>> Client::VerifyTokenLoginOnLoop(
    std::string token) const {
  return loginOnLoop(tokenLogin(token), /*tell_decoding_failure=*/false);
}

base::Error Client::Password(std::string_view username, std::string_view ori_password,
                             std::string_view new_password) const {
  if (username.empty() || ori_password.empty() || new_password.empty()) {
    return ErrInvalidArgument();
  }
  Resp reply;
  return call(api_path::kChangePassword,
              {{"username", std::string(username)},
               {"ori_password", Md5(ori_password)},
               {"new_password", Md5(new_password)}},
              reply);
}

base::Error Client::ResetPassword(std::string_view email) const {
  if (!isEmail(email)) return ErrInvalidArgument();
  Resp reply;
  return call(api_path::kResetPassword, {{"email", std::string(email)}}, reply);
}

// Answers from the cache alone and sends no request, so a well-formed token that was never cached
// by this client gives ErrTokenExpired.
base::Result<UserInfo> Client::GetUserInfo(std::string_view token) const {
  if (!isToken(token)) return ErrInvalidArgument();
  std::shared_ptr<const UserInfo> user = cachedUser(token);
  if (!user) return ErrTokenExpired();
  // Copies the user out, since the cached object is shared and const.
  return *user;
}

// Sends all ids in one parameter, "3" and "5" as "3,5". The result is keyed by the numeric ids in
// the reply, so an id the reply leaves out is simply absent from the map.
base::Result<std::map<int64_t, UserInfo>> Client::GetUsersInfo(
    const std::vector<std::string>& ids) const {
  if (ids.empty()) return ErrInvalidArgument();
  UsersResp reply;
  if (base::Error err =
          call(api_path::kUserInfo, {{"id", fmt::format("{}", fmt::join(ids, ","))}}, reply)) {
    return err;
  }
  // The move is written out because a member of a local variable is not moved implicitly on
  // return.
  return std::move(reply.Data);
}

std::string Client::TokenLogin(std::string_view url, std::string_view token,
                               std::string_view ip) const {
  // Continues an existing query: "/a?b=1" is extended with "&_from=", whereas "/a" gets "?_from=".
  std::string_view separator = url.find('?') != std::string_view::npos ? "&" : "?";
  return fmt::format("{}{}_from={}&_token={}&_ip={}", url, separator, app_name_, token, ip);
}

}  // namespace usercenter
