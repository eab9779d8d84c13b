/*
 * Turns a JSON document into a Seed, checking types before it reads values so that bad input gives
 * an error naming the member instead of an exception. LoadSeed() reads the file and hands the text
 * to ParseSeed(), which checks users first, then the optional lists and the permissions. The first
 * fault ends the work, and no partly filled Seed is returned.
 */
#include "tools/devstack/usercenter/seed.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "usercenter/tools.h"

namespace devstack::usercenter {
namespace {

using nlohmann::json;

// The message goes in as an argument, so braces in names taken from the seed are not read as
// format fields.
base::Error invalid(std::string_view what) { return base::Error::Format("seed: {}", what); }

bool isStringList(const json& value) {
  if (!value.is_array()) return false;
  for (const json& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

// An optional list of objects, each with an integer "id".
base::Error readIdentified(const json& doc, const char* name, std::vector<json>& out) {
  // A missing list is fine and leaves out empty. The default-constructed Error tests as false,
  // which callers take as success.
  if (!doc.contains(name)) return {};
  const json& list = doc[name];
  if (!list.is_array()) return invalid(fmt::format("\"{}\" must be an array", name));
  for (const json& item : list) {
    // contains() must come first, since indexing a const json with a missing key is undefined.
    // Both "1" and 1.0 are refused: only a JSON integer passes.
    if (!item.is_object() || !item.contains("id") || !item["id"].is_number_integer()) {
      return invalid(fmt::format("every entry of \"{}\" needs an integer \"id\"", name));
    }
    out.push_back(item);
  }
  return {};
}

// The id is read first so that later messages can say which user is wrong.
base::Error readUser(const json& item, SeedUser& user) {
  if (!item.is_object()) return invalid("every user must be an object");
  if (!item.contains("id") || !item["id"].is_number_integer()) {
    return invalid("every user needs an integer \"id\"");
  }
  user.id = item["id"].get<int64_t>();
  if (!item.contains("username") || !item["username"].is_string() ||
      item["username"].get<std::string>().empty()) {
    return invalid(fmt::format("user {} needs a \"username\"", user.id));
  }
  user.username = item["username"].get<std::string>();
  if (!item.contains("password") || !item["password"].is_string()) {
    return invalid(fmt::format("user {} needs a \"password\"", user.id));
  }
  // Only the digest is kept. Login compares the password parameter of the request with this text
  // directly.
  user.password_md5 = ::usercenter::Md5(item["password"].get<std::string>());
  // Checked before value() below, which would throw on a text. An explicit null is refused too;
  // only a missing member becomes 0.
  for (const char* name : {"section_id", "job_id"}) {
    if (item.contains(name) && !item[name].is_number_integer()) {
      return invalid(fmt::format("\"{}\" of user {} must be an integer", name, user.id));
    }
  }
  user.section_id = item.value("section_id", int64_t{0});
  user.job_id = item.value("job_id", int64_t{0});
  if (item.contains("email")) {
    if (!item["email"].is_string()) {
      return invalid(fmt::format("\"email\" of user {} must be a text", user.id));
    }
    user.email = item["email"].get<std::string>();
  }

  // The record is sent to callers as it is, so the clear password has to be taken out. Other
  // members, known or not, pass through.
  user.record = item;
  user.record.erase("password");
  json purviews = item.value("purviews", json::object());
  if (!purviews.is_object()) {
    return invalid(fmt::format("\"purviews\" of user {} must be an object", user.id));
  }
  for (const auto& [app, names] : purviews.items()) {
    if (!isStringList(names)) {
      return invalid(
          fmt::format("purviews \"{}\" of user {} must be a list of texts", app, user.id));
    }
  }
  // Stored as text, not as an object: a user without purviews gets the string "{}".
  user.record["purviews"] = purviews.dump();
  return {};
}

}  // namespace

base::Result<Seed> ParseSeed(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, which the next line tests.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("not a JSON object");
  if (!doc.contains("users") || !doc["users"].is_array()) {
    return invalid("\"users\" must be an array");
  }

  Seed seed;
  // These sets only serve to find repeats: insert() reports false in second when the value is
  // already there. User names must be unique because passwords are later looked up by name.
  std::set<int64_t> ids;
  std::set<std::string> names;
  for (const json& item : doc["users"]) {
    SeedUser user;
    if (base::Error err = readUser(item, user)) return err;
    if (!ids.insert(user.id).second) return invalid(fmt::format("user id {} repeats", user.id));
    if (!names.insert(user.username).second) {
      return invalid(fmt::format("user name \"{}\" repeats", user.username));
    }
    seed.users.push_back(std::move(user));
  }
  if (base::Error err = readIdentified(doc, "sections", seed.sections)) return err;
  if (base::Error err = readIdentified(doc, "jobs", seed.jobs)) return err;
  // Only the outer type is checked; the entries of teams and ops are passed on unchecked.
  for (const char* name : {"teams", "ops"}) {
    if (!doc.contains(name)) continue;
    if (!doc[name].is_array()) return invalid(fmt::format("\"{}\" must be an array", name));
  }
  seed.teams = doc.value("teams", json::array());
  seed.ops = doc.value("ops", json::array());

  if (doc.contains("permissions")) {
    const json& permissions = doc["permissions"];
    if (!permissions.is_object()) return invalid("\"permissions\" must be an object");
    for (const auto& [user, maps] : permissions.items()) {
      int64_t id = 0;
      // JSON keys are text, so the id is parsed here and must use up the whole key: "1" passes,
      // "1x" and "" do not. The id need not belong to a listed user.
      auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), id);
      if (ec != std::errc() || end != user.data() + user.size() || !maps.is_object()) {
        return invalid("\"permissions\" maps user ids to objects");
      }
      seed.permissions[id] = maps;
    }
  }
  return seed;
}

// An empty file can be read but then fails in ParseSeed() as not being a JSON object.
base::Result<Seed> LoadSeed(const std::string& path) {
  std::ifstream file(path);
  if (!file) return base::Error::Format("seed: cannot read {}", path);
  std::stringstream text;
  text << file.rdbuf();
  return ParseSeed(text.str());
}

}  // namespace devstack::usercenter
