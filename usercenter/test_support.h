#pragma once

// Fixtures shared by the client's tests: a substitute user centre with a small seed, and a
// server that records every request and answers with canned bodies.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/local_http_server.h"
#include "usercenter/client.h"
#include "tools/devstack/usercenter/user_centre.h"

namespace usercenter::testing_support {

inline constexpr char kApp[] = "demo";
inline constexpr char kKey[] = "test-key";
// A well-formed login token (32 hexadecimal digits).
inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

inline constexpr char kSeed[] = R"({
  "users": [
    {"id": 1, "username": "alice", "password": "pa55", "nickname": "Alice", "sex": 2,
     "email": "alice@example.com", "section_id": 2, "job_id": 1, "avatar": "a.png",
     "purviews": {"1": ["mch.read", "mch.write"], "2": ["app.list", "mch.read"]}},
    {"id": 2, "username": "bob", "password": "pw", "section_id": 2, "job_id": 2,
     "purviews": {}}
  ],
  "sections": [{"id": 1, "name": "HQ", "parent_id": 0}, {"id": 2, "name": "Ops", "parent_id": 1}],
  "jobs": [{"id": 1, "name": "Manager"}, {"id": 2, "name": "Analyst"}],
  "teams": [{"id": 1, "name": "Onboarding"}],
  "ops": [{"id": 1, "user_id": 1}],
  "permissions": {"1": {"merchant": {"menus": ["mch.list"]}, "channel": {"menus": ["c.list"]}}}
})";

// A substitute user centre on a free loopback port serving kSeed for app kApp with key kKey.
inline std::unique_ptr<devstack::usercenter::UserCentre> StartUserCentre(
    devstack::usercenter::Options options = {}) {
  auto seed = devstack::usercenter::ParseSeed(kSeed);
  if (!seed.ok()) return nullptr;
  options.app_name = kApp;
  options.key = kKey;
  auto centre =
      std::make_unique<devstack::usercenter::UserCentre>(std::move(seed.value), std::move(options));
  if (!centre->Start()) return nullptr;
  return centre;
}

// Answers every GET with the body and status set for its path (404 otherwise) and keeps the
// request targets ("path?query") in arrival order.
class RecordingServer {
 public:
  RecordingServer() {
    server_.http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
      auto it = answers_.find(request.path);
      if (it == answers_.end()) {
        response.status = 404;
        return;
      }
      response.status = it->second.status;
      response.set_content(it->second.body, "application/json");
    });
    server_.Start();
  }

  void Answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }

  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  std::string Url(const std::string& path = "") const { return server_.Url(path); }

 private:
  struct Canned {
    int status;
    std::string body;
  };
  std::mutex mutex_;
  std::map<std::string, Canned> answers_;
  std::vector<std::string> targets_;
  base::LocalHttpServer server_;
};

// A test with a running substitute user centre and a client of it.
class UserCentreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    centre_ = StartUserCentre();
    ASSERT_NE(centre_, nullptr);
    client_ = New(centre_->Url(), kApp, kKey);
  }
  std::unique_ptr<devstack::usercenter::UserCentre> centre_;
  Client client_;
};

}  // namespace usercenter::testing_support
