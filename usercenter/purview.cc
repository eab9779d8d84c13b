// The permission operations of Client, over the records that the logins cached.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "usercenter/api_paths.h"
#include "usercenter/client.h"
#include "usercenter/tools.h"

namespace usercenter {
namespace {

// Keeps empty pieces, so the result has one piece more than there are separators: "a|" gives "a"
// and "", and an empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (size_t at; (at = text.find(separator)) != std::string_view::npos;
       text.remove_prefix(at + 1)) {
    pieces.emplace_back(text.substr(0, at));
  }
  pieces.emplace_back(text);
  return pieces;
}

// An empty name is refused before the lookup, so the empty pieces that split leaves never count as
// held.
bool granted(std::string_view name, const std::vector<std::string>& names) {
  return !name.empty() && pp(name, names);
}

}  // namespace

base::Result<AppPurviews> Client::UserPurviews(std::string_view token,
                                               const std::vector<std::string>& apps) const {
  std::shared_ptr<const UserInfo> user = cachedUser(token);
  if (!user) return ErrPurviewTokenExpired();
  UserPurviewsResp reply;
  // The applications travel as one "apps[]" value joined with "|", such as "merchant|channel".
  if (base::Error err = call(api_path::kPurview,
                             {{"userid", std::to_string(user->Id)},
                              {"apps[]", fmt::format("{}", fmt::join(apps, "|"))}},
                             reply)) {
    return err;
  }
  // The maps are stored under the user's id, not the token, so GetPurview finds them through any
  // token of that user. Set has to come before the move below, which gives reply.Data away.
  token_cache_->Set(fmt::format("purview:{}", user->Id), reply.Data);
  return std::move(reply.Data);
}

base::Result<Purview> Client::GetPurview(std::string_view token, std::string_view app) const {
  std::shared_ptr<const UserInfo> user = cachedUser(token);
  if (!user) return ErrPurviewTokenExpired();
  auto maps = token_cache_->Get<AppPurviews>(fmt::format("purview:{}", user->Id));
  if (!maps) return ErrPurviewTokenExpired();
  auto it = maps->find(std::string(app));
  if (it == maps->end()) return ErrPurviewTokenExpired();
  return it->second;
}

// "|" is looked for before "&", and an expression is split on one of them only: in "x|b&c" the
// pieces are "x" and "b&c", the latter compared as a whole name. An unknown token holds nothing.
bool Client::P(std::string_view token, std::string_view expression, int64_t app) const {
  std::shared_ptr<const UserInfo> user = cachedUser(token);
  if (!user) return false;
  std::vector<std::string> all_names;
  // `names` points at the empty all_names until a list is found, so an application missing from
  // PurviewsJson ends in the empty check below. Application 0 means the names of all applications
  // together.
  const std::vector<std::string>* names = &all_names;
  if (app != 0) {
    auto it = user->PurviewsJson.find(std::to_string(app));
    if (it != user->PurviewsJson.end()) names = &it->second;
  } else if (!user->Purviews.empty()) {
    all_names = split(user->Purviews, ',');
  }
  if (names->empty()) return false;

  if (expression.find('|') != std::string_view::npos) {
    for (const std::string& piece : split(expression, '|')) {
      if (granted(piece, *names)) return true;
    }
    return false;
  }
  if (expression.find('&') != std::string_view::npos) {
    for (const std::string& piece : split(expression, '&')) {
      if (!granted(piece, *names)) return false;
    }
    return true;
  }
  return granted(expression, *names);
}

}  // namespace usercenter
