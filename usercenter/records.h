#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// The records of the user centre's replies, with the JSON members they are decoded from (see
// json_decode.h for the rules).

namespace usercenter {

// A generic JSON object; numbers in it are doubles.
using JsonObject = nlohmann::json::object_t;

// Purview names by group: in a user record the groups are application numbers in decimal; in
// the answer of UserPurviews they are whatever the user centre names them.
using Purview = std::map<std::string, std::vector<std::string>>;

// Permission maps by application key.
using AppPurviews = std::map<std::string, Purview>;

// The envelope of every reply: Status 0 means success, otherwise Msg is the reason.
struct Resp {
  int32_t Status = 0;
  std::string Msg;
};

// A user of the user centre.
struct UserInfo {
  int64_t Id = 0;
  int64_t Status = 0;
  int64_t IsLeader = 0;
  int64_t LeaderId = 0;
  int64_t SectionId = 0;
  std::string SectionName;
  int64_t JobId = 0;
  std::string JobName;
  std::string UserName;
  int64_t Sex = 0;
  std::string AddTime;
  std::string RealName;
  std::string NickName;
  std::string Email;
  std::string Qq;
  std::string Phone;
  // As received: a JSON object text of application numbers to purview names. After processing
  // (see Client::Login): the distinct names of all applications joined with ",".
  std::string Purviews;
  // The decoded Purviews; never read from a reply.
  Purview PurviewsJson;
  std::string Avatar;
  std::string Token;
  int64_t TokenExpire = 0;
  std::string DingUserid;
  std::string Lastchangepwd;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct LoginResp : Resp {
  UserInfo Userinfo;
};

struct UsersResp : Resp {
  std::map<int64_t, UserInfo> Data;
};

struct MapResp : Resp {
  JsonObject Data;
};

struct ListResp : Resp {
  std::vector<JsonObject> Data;
};

struct UserPurviewsResp : Resp {
  AppPurviews Data;
};

template <typename Visit>
void jsonMembers(Resp& r, Visit&& visit) {
  visit("status", r.Status);
  visit("msg", r.Msg);
}

template <typename Visit>
void jsonMembers(UserInfo& r, Visit&& visit) {
  visit("id", r.Id);
  visit("status", r.Status);
  visit("is_leader", r.IsLeader);
  visit("leader_id", r.LeaderId);
  visit("section_id", r.SectionId);
  visit("section_name", r.SectionName);
  visit("job_id", r.JobId);
  visit("job_name", r.JobName);
  visit("username", r.UserName);
  visit("sex", r.Sex);
  visit("addtime", r.AddTime);
  visit("realname", r.RealName);
  visit("nickname", r.NickName);
  visit("email", r.Email);
  visit("qq", r.Qq);
  visit("phone", r.Phone);
  visit("purviews", r.Purviews);
  visit("avatar", r.Avatar);
  visit("token", r.Token);
  visit("token_expire", r.TokenExpire);
  visit("ding_userid", r.DingUserid);
  visit("lastchangepwd", r.Lastchangepwd);
}

template <typename Visit>
void jsonMembers(LoginResp& r, Visit&& visit) {
  jsonMembers(static_cast<Resp&>(r), visit);
  visit("data", r.Userinfo);
}

template <typename Visit>
void jsonMembers(UsersResp& r, Visit&& visit) {
  jsonMembers(static_cast<Resp&>(r), visit);
  visit("data", r.Data);
}

template <typename Visit>
void jsonMembers(MapResp& r, Visit&& visit) {
  jsonMembers(static_cast<Resp&>(r), visit);
  visit("data", r.Data);
}

template <typename Visit>
void jsonMembers(ListResp& r, Visit&& visit) {
  jsonMembers(static_cast<Resp&>(r), visit);
  visit("data", r.Data);
}

template <typename Visit>
void jsonMembers(UserPurviewsResp& r, Visit&& visit) {
  jsonMembers(static_cast<Resp&>(r), visit);
  visit("data", r.Data);
}

}  // namespace usercenter
