// Feeds arbitrary bytes to everything the client reads from outside: reply decoding, the
// purviews text, address parsing and the signature's pair splitting.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usercenter/json_decode.h"
#include "usercenter/records.h"
#include "usercenter/tools.h"
#include "usercenter/url.h"
#include "usercenter/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  usercenter::LoginResp login;
  (void)usercenter::DecodeJson(text, login);
  usercenter::UsersResp users;
  (void)usercenter::DecodeJson(text, users);
  usercenter::ListResp list;
  (void)usercenter::DecodeJson(text, list);
  usercenter::UserPurviewsResp purviews;
  (void)usercenter::DecodeJson(text, purviews);
  (void)usercenter::parseUrl(text);
  (void)usercenter::getSign(text, "key");
  (void)usercenter::isEmail(text);
  return 0;
}
