#include <functional>
#include <memory>
#include <string>

#include "merchant/api/pb/api.pb.h"
#include "merchant/config/config.h"
#include "merchant/internal/mchsrv/call_log.h"
#include "merchant/internal/mchsrv/fault_guard.h"
#include "merchant/internal/mchsrv/server.h"
#include "merchant/internal/utils/utils.h"
#include "merchant/pkg/log/log.h"

namespace mchsrv {
namespace {

namespace log = merchant::log;

void fillReply(const usercenter::UserInfo& user, pb::UserInfo* reply) {
  reply->set_id(static_cast<int32_t>(user.Id));
  reply->set_user_name(user.UserName);
  reply->set_nick_name(user.NickName);
  reply->set_token(user.Token);
  reply->set_token_expire(static_cast<int32_t>(user.TokenExpire));
  reply->set_section_id(static_cast<int32_t>(user.SectionId));
  reply->set_sex(static_cast<int32_t>(user.Sex));
  reply->set_purviews(user.Purviews);
  reply->set_avatar(user.Avatar);
}

// Only the user name goes to the log: never the password or the token.
void logFailure(const tarvel::Context& ctx, const pb::ArgLogin& arg, const base::Error& err) {
  pb::ArgLogin param;
  param.set_user_name(arg.user_name());
  LogCallError(ctx, "Login failed", log::Field("error", err), log::Field("param", param));
}

}  // namespace

tarvel::runtime::Async<base::Error> Server::Login(const tarvel::Context& ctx,
                                                  const pb::ArgLogin& arg,
                                                  pb::UserInfo* reply) const {
  // One client for the whole call, even if a configuration change replaces it meanwhile.
  std::shared_ptr<const usercenter::Client> client;
  std::string ip;
  base::Error err = GuardFaults([&]() -> base::Error {
    client = config::UcClient();
    if (arg.token().empty()) ip = utils::GetInternalIP();
    return {};
  });
  if (err) co_return err;
  // Named, so that the coroutine's frame holds a std::function rather than a lambda.
  const std::function<tarvel::runtime::Async<base::Result<usercenter::UserInfo>>()> ask = [&] {
    return arg.token().empty() ? client->LoginOnLoop(arg.user_name(), arg.pass_word(), ip)
                               : client->VerifyTokenLoginOnLoop(arg.token());
  };
  base::Result<usercenter::UserInfo> user = co_await GuardFaultsOnLoop<usercenter::UserInfo>(ask);
  if (!user.ok()) {
    logFailure(ctx, arg, user.error);
    co_return user.error;
  }
  err = GuardFaults([&] {
    fillReply(user.value, reply);
    return base::Error();
  });
  // A fault may strike halfway through filling the reply; a failed call answers none of it.
  if (err) reply->Clear();
  co_return err;
}

}  // namespace mchsrv
