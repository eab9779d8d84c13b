#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace devstack::usercenter {

// One user of the seed. `record` is what the user centre answers for the user: the seed's
// members without "password", with "purviews" as the JSON text of the seed's object.
struct SeedUser {
  int64_t id = 0;
  std::string username;
  std::string password_md5;
  std::string email;
  int64_t job_id = 0;
  int64_t section_id = 0;
  nlohmann::json record;
};

// The data a substitute user centre serves, read from a JSON document:
//   {
//     "users": [{"id": 1, "username": "alice", "password": "secret", "nickname": "Alice",
//                "email": "alice@example.com", "section_id": 2, "job_id": 3,
//                "purviews": {"1": ["mch.read"], "2": ["app.list"]}, ...}],
//     "sections": [{"id": 1, "name": "HQ", "parent_id": 0}, ...],
//     "jobs": [{"id": 3, "name": "Engineer"}, ...],
//     "teams": [{...}], "ops": [{...}],
//     "permissions": {"1": {"merchant": {"menus": ["mch.list"]}}}
//   }
// Only "users" is required. A user needs an integer "id", a non-empty "username" and a
// "password"; ids and user names are unique. Sections and jobs need an integer "id".
// "permissions" maps user ids to permission maps by application key.
struct Seed {
  std::vector<SeedUser> users;
  std::vector<nlohmann::json> sections;
  std::vector<nlohmann::json> jobs;
  nlohmann::json teams = nlohmann::json::array();
  nlohmann::json ops = nlohmann::json::array();
  std::map<int64_t, nlohmann::json> permissions;
};

// Reads a seed document; the error says which member is wrong.
base::Result<Seed> ParseSeed(std::string_view text);

// Reads the seed file at `path`.
base::Result<Seed> LoadSeed(const std::string& path);

}  // namespace devstack::usercenter
