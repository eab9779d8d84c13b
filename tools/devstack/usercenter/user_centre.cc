/*
 * Answers the user centre's HTTP calls from a Seed held in memory. route() wraps each handler with
 * the optional delay, the check of app and the check of the signature, so handlers run only for
 * requests that passed both. Handlers return JSON made by ok() or fail(), and route() writes it
 * out. Requests run on several threads: seed_ is only read after construction, while
 * password_md5_, tokens_ and stopping_ change and are guarded by mutex_.
 */
#include "tools/devstack/usercenter/user_centre.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <ctime>

#include "usercenter/tools.h"

namespace devstack::usercenter {
namespace {

using nlohmann::json;

// Deeper section trees are cut here, which also stops a cycle of parent ids.
constexpr int kMaxSectionDepth = 64;

// Null data leaves out the "data" member altogether; an empty array or object is still sent.
json ok(json data = nullptr) {
  json reply = {{"status", 0}, {"msg", "ok"}};
  if (!data.is_null()) reply["data"] = std::move(data);
  return reply;
}

// Refusals are told by the status in the JSON body; no HTTP status is set for them.
json fail(int status, std::string_view message) { return {{"status", status}, {"msg", message}}; }

// CRYPTO_memcmp takes the same time wherever the texts differ, but reads a.size() bytes of both,
// so the sizes must be compared first.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The whole text must be a number in range: "12" and "-3" pass, while "", "12x" and "+1" are
// refused.
bool parseId(std::string_view text, int64_t& id) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Gives 32 hex digits for 16 random bytes; the byte 0xaf, for instance, becomes "af". Returns an
// empty string when the random generator fails, which the caller must check.
std::string newToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 15]);
  }
  return token;
}

// A missing or non-integer member counts as 0, so a section without parent_id hangs under the
// root.
int64_t idOf(const json& item, const char* name) {
  auto it = item.find(name);
  return it != item.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

// http_ is built from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before http_ in the class.
UserCentre::UserCentre(Seed seed, Options options)
    : seed_(std::move(seed)),
      options_(std::move(options)),
      http_(options_.tls_cert_file, options_.tls_key_file) {
  // Password changes go to this copy, so the seed stays as loaded.
  for (const SeedUser& user : seed_.users) password_md5_[user.username] = user.password_md5;
  http_.http().set_keep_alive_max_count(options_.keep_alive_requests);
  // Zero keeps the library's own thread pool. Otherwise the server takes ownership of the pool
  // returned here.
  if (options_.server_threads != 0) {
    http_.http().new_task_queue = [threads = options_.server_threads] {
      return new httplib::ThreadPool(threads);
    };
  }

  // The handlers capture this, so the object must stay in place for as long as the server runs.
  route("/Api/login/login", [this](const auto& request) { return login(request); });
  route("/Api/login/tokenLogin", [this](const auto& request) { return tokenLogin(request); });
  route("/Api/user/password", [this](const auto& request) { return password(request); });
  route("/Api/user/resetPassword", [this](const auto& request) { return resetPassword(request); });
  route("/Api/user/getUserInfo", [this](const auto& request) { return getUserInfo(request); });
  route("/Api/user/getPurview", [this](const auto& request) { return getPurview(request); });
  route("/Api/resources/getSectionsTree",
        [this](const auto& request) { return sectionsTree(request); });
  route("/Api/resources/sectionUsers",
        [this](const auto& request) { return sectionUsers(request); });
  route("/Api/resources/getJob", [this](const auto& request) { return jobs(request); });
  route("/Api/resources/ops", [this](const auto&) { return ok(seed_.ops); });
  route("/Api/resources/teams", [this](const auto&) { return ok(seed_.teams); });
  route("/Api/resources/verifyServerApi",
        [this](const auto& request) { return verifyServerApi(request); });
}

bool UserCentre::Start(const std::string& host, int port) { return http_.Start(host, port); }

// stopping_ is set under the lock so that a thread about to wait in holdBack() cannot miss the
// wake-up. Waking comes before http_.Stop() so that held-back answers need not sit out their
// delay, and the lock is released first because handlers need it to finish.
void UserCentre::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  http_.Stop();
}

void UserCentre::route(const std::string& path, Handler handler) {
  http_.http().Get(path, [this, path, handler = std::move(handler)](const httplib::Request& request,
                                                                    httplib::Response& response) {
    // The delay comes before the checks, so refused requests on this path are held back as well.
    if (path == options_.delay_path) holdBack();
    json reply;
    if (request.get_param_value("app") != options_.app_name) {
      reply = fail(1001, "app不存在");
    } else if (!signatureValid(request)) {
      reply = fail(1002, "签名错误");
    } else {
      reply = handler(request);
    }
    // Invalid UTF-8 is replaced, where the default mode of dump() would throw.
    response.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace),
                         "application/json; charset=utf-8");
  });
}

// wait_for() gives up the mutex while it waits, so other requests can still log in. Once stopping_
// is set it returns at once.
void UserCentre::holdBack() {
  std::unique_lock lock(mutex_);
  stopped_.wait_for(lock, options_.delay, [this] { return stopping_; });
}

// The signature covers the query as sent, without its "sign" pair.
bool UserCentre::signatureValid(const httplib::Request& request) const {
  // Works on the raw target, because parsed parameters are already decoded and no longer show the
  // text that was signed. For "/p?app=m&sign=ab&id=1" the signed part is "app=m&id=1".
  std::string_view target = request.target;
  size_t question = target.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = target.substr(question + 1);
  std::string signed_part;
  std::string_view sign;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Matches at the start of the pair only, so "apisign=" stays in the signed text. If sign is
    // repeated, all its pairs are left out and the last one counts.
    if (pair.starts_with("sign=")) {
      sign = pair.substr(5);
      continue;
    }
    if (!signed_part.empty()) signed_part.push_back('&');
    signed_part.append(pair);
  }
  return !sign.empty() && sameSecret(sign, ::usercenter::getSign(signed_part, options_.key));
}

// The pointer leads into seed_.users and stays valid because that vector is not changed after
// construction. Null means no such user.
const SeedUser* UserCentre::userById(int64_t id) const {
  for (const SeedUser& user : seed_.users) {
    if (user.id == id) return &user;
  }
  return nullptr;
}

const SeedUser* UserCentre::userByName(const std::string& name) const {
  for (const SeedUser& user : seed_.users) {
    if (user.username == name) return &user;
  }
  return nullptr;
}

// Works on a copy, so tokens never end up in the seed's record.
json UserCentre::loginRecord(const SeedUser& user, const std::string& token,
                             int64_t expires) const {
  json record = user.record;
  record["token"] = token;
  record["token_expire"] = expires;
  return record;
}

// The password parameter must already be the MD5 text, since it is compared with the stored digest
// as it comes. Each success issues a new token and leaves earlier ones valid.
json UserCentre::login(const httplib::Request& request) {
  std::string name = request.get_param_value("username");
  std::string password = request.get_param_value("password");
  if (name.empty() || password.empty() || request.get_param_value("ip").empty()) {
    return fail(1003, "参数错误");
  }
  const SeedUser* user = userByName(name);
  std::string token = newToken();
  if (token.empty()) return fail(1500, "内部错误");
  int64_t expires = std::time(nullptr) + options_.token_lifetime.count();
  {
    std::lock_guard lock(mutex_);
    auto known = password_md5_.find(name);
    // An unknown name and a wrong password get the same answer.
    if (user == nullptr || known == password_md5_.end() || !sameSecret(known->second, password)) {
      return fail(1004, "用户名或密码错误");
    }
    tokens_[token] = {user->id, expires};
  }
  return ok(loginRecord(*user, token, expires));
}

// Logging in by token neither renews nor replaces it: the reply carries the same token and expiry.
json UserCentre::tokenLogin(const httplib::Request& request) {
  std::string token = request.get_param_value("token");
  IssuedToken issued{};
  {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    // A token is refused from its expiry second on: issued at 1000 for 60 seconds, it works up to
    // 1059.
    if (it == tokens_.end() || it->second.expires <= std::time(nullptr)) {
      return fail(1005, "token无效");
    }
    issued = it->second;
  }
  const SeedUser* user = userById(issued.user_id);
  if (user == nullptr) return fail(1005, "token无效");
  return ok(loginRecord(*user, token, issued.expires));
}

json UserCentre::password(const httplib::Request& request) {
  std::string name = request.get_param_value("username");
  std::string current = request.get_param_value("ori_password");
  std::string next = request.get_param_value("new_password");
  if (name.empty() || current.empty() || next.empty()) return fail(1003, "参数错误");
  // One lock spans the check and the change, so two requests with the same old password cannot
  // both succeed.
  std::lock_guard lock(mutex_);
  auto known = password_md5_.find(name);
  if (known == password_md5_.end() || !sameSecret(known->second, current)) {
    return fail(1004, "用户名或密码错误");
  }
  // Stored as sent, so new_password must be in the form login() will later receive. The change
  // lasts only as long as this object.
  known->second = next;
  return ok();
}

// Only tells whether the address is known; no password changes and no mail is sent.
json UserCentre::resetPassword(const httplib::Request& request) const {
  std::string email = request.get_param_value("email");
  for (const SeedUser& user : seed_.users) {
    // Users without an email hold an empty text, which an empty parameter would otherwise match.
    if (!email.empty() && user.email == email) return ok();
  }
  return fail(1006, "邮箱不存在");
}

// Takes a comma-separated list. Unknown ids are left out of the reply, but one malformed id
// refuses the whole request, so "1,2" works and "1," does not.
json UserCentre::getUserInfo(const httplib::Request& request) const {
  std::string id_list = request.get_param_value("id");
  std::string_view ids = id_list;
  json users = json::object();
  while (true) {
    size_t comma = ids.find(',');
    int64_t id = 0;
    if (!parseId(ids.substr(0, comma), id)) return fail(1003, "参数错误");
    if (const SeedUser* user = userById(id)) users[std::to_string(id)] = user->record;
    // Must come before the step below: npos + 1 wraps to 0, so the last id would be parsed again
    // without end.
    if (comma == std::string_view::npos) break;
    ids.remove_prefix(comma + 1);
  }
  return ok(users);
}

json UserCentre::getPurview(const httplib::Request& request) const {
  int64_t id = 0;
  if (!parseId(request.get_param_value("userid"), id)) return fail(1003, "参数错误");
  if (userById(id) == nullptr) return fail(1007, "用户不存在");
  json maps = json::object();
  auto granted = seed_.permissions.find(id);
  size_t count = request.get_param_value_count("apps[]");
  // A user without permissions has no entry; the loop is then skipped and the reply is an empty
  // object. Applications that were asked for but not granted are left out.
  for (size_t i = 0; i < count && granted != seed_.permissions.end(); ++i) {
    std::string app = request.get_param_value("apps[]", i);
    auto it = granted->second.find(app);
    if (it != granted->second.end()) maps[app] = *it;
  }
  return ok(maps);
}

// Builds the subtree by scanning all sections for children at each level. A leaf, or a node at the
// depth limit, gets an empty children array.
json UserCentre::sectionNode(const json& section, int depth) const {
  json node = section;
  json children = json::array();
  int64_t id = idOf(section, "id");
  if (depth < kMaxSectionDepth) {
    for (const json& child : seed_.sections) {
      // A section that names itself as parent is skipped here, or it would nest inside itself down
      // to the depth limit.
      if (idOf(child, "parent_id") == id && idOf(child, "id") != id) {
        children.push_back(sectionNode(child, depth + 1));
      }
    }
  }
  node["children"] = std::move(children);
  return node;
}

json UserCentre::sectionsTree(const httplib::Request& request) const {
  int64_t id = 0;
  if (!parseId(request.get_param_value("id"), id)) return fail(1003, "参数错误");
  // Id 0 stands for a root made up here, holding the sections whose parent_id is 0 or missing.
  if (id == 0) return ok(sectionNode({{"id", 0}, {"name", ""}}, 0));
  for (const json& section : seed_.sections) {
    if (idOf(section, "id") == id) return ok(sectionNode(section, 0));
  }
  return fail(1008, "部门不存在");
}

// Lists direct members only, not those of subsections. An unknown section gives an empty object,
// and id 0 finds users without a section.
json UserCentre::sectionUsers(const httplib::Request& request) const {
  int64_t id = 0;
  if (!parseId(request.get_param_value("id"), id)) return fail(1003, "参数错误");
  json users = json::object();
  for (const SeedUser& user : seed_.users) {
    if (user.section_id == id) users[std::to_string(user.id)] = user.record;
  }
  return ok(users);
}

// With userid the answer is that user's job, and id is ignored. Otherwise id picks one job, or all
// of them when it is 0.
json UserCentre::jobs(const httplib::Request& request) const {
  int64_t id = 0;
  if (request.has_param("userid")) {
    int64_t user_id = 0;
    if (!parseId(request.get_param_value("userid"), user_id)) return fail(1003, "参数错误");
    const SeedUser* user = userById(user_id);
    if (user == nullptr) return fail(1007, "用户不存在");
    id = user->job_id;
    // Has to return here, because below an id of 0 would list every job.
    if (id == 0) return ok(json::array());
  } else if (!parseId(request.get_param_value("id"), id)) {
    return fail(1003, "参数错误");
  }
  json found = json::array();
  for (const json& job : seed_.jobs) {
    if (id == 0 || idOf(job, "id") == id) found.push_back(job);
  }
  return ok(found);
}

// Checks a second signature, apisign, over from, time and ip with the same key. It is separate
// from the request's own sign, which route() has already checked.
json UserCentre::verifyServerApi(const httplib::Request& request) const {
  std::string from = request.get_param_value("from");
  std::string time = request.get_param_value("time");
  std::string ip = request.get_param_value("ip");
  std::string apisign = request.get_param_value("apisign");
  if (from.empty() || time.empty() || ip.empty() || apisign.empty()) {
    return fail(1003, "参数错误");
  }
  if (!sameSecret(apisign, ::usercenter::serverApiSign(from, time, ip, options_.key))) {
    return fail(1009, "签名无效");
  }
  return ok();
}

}  // namespace devstack::usercenter
