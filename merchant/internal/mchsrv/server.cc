/*
 * Answers the merchant service's lookup calls and builds the method table that exposes them. Each
 * lookup refuses an empty required field, awaits one query, and copies the result into the
 * protobuf reply. The reply is touched only after the query has succeeded, so a failed call leaves
 * it as it came. Arguments, reply and context are held by reference across the suspension and must
 * outlive the coroutine.
 */
#include "merchant/internal/mchsrv/server.h"

#include <memory>

#include "merchant/internal/errs/errs.h"
#include "merchant/internal/mchsrv/call_log.h"
#include "merchant/internal/mchsrv/app/app.h"
#include "merchant/internal/mchsrv/mch/mch.h"
#include "merchant/internal/mchsrv/section_mch/section_mch.h"
#include "merchant/pkg/log/log.h"

namespace mchsrv {

namespace log = merchant::log;

tarvel::runtime::Async<base::Error> Server::GetMchInfo(const tarvel::Context& ctx,
                                                       const pb::ArgMch& arg,
                                                       pb::MchInfo* reply) const {
  if (arg.name().empty()) co_return errs::ErrMissingParameters;
  base::Result<mch::Mch> found = co_await mch::GetMch(arg.name());
  if (!found.ok()) {
    // Only this lookup logs its failures. The context goes along so that the entry can name a
    // caller that presented a certificate.
    LogCallError(ctx, "GetMchInfo failed", log::Field("error", found.error));
    co_return found.error;
  }
  const mch::Mch& m = found.value;
  reply->set_name(m.Name);
  reply->set_secret(m.Secret);
  reply->set_notify_endpoint(m.NotifyEndpoint);
  reply->set_notify_method(m.NotifyMethod);
  reply->set_desc(m.Desc);
  // Any non-zero value counts here, while GetUserMch accepts only 1: a stored 2 is true in this
  // reply and false in that one. Tests pin the difference.
  reply->set_only_success(m.OnlySuccess != 0);
  co_return base::Error();
}

tarvel::runtime::Async<base::Error> Server::GetUserMch(const tarvel::Context&,
                                                       const pb::ArgSectionMch& arg,
                                                       pb::MchInfo* reply) const {
  if (arg.section_name().empty()) co_return errs::ErrMissingParameters;
  // A local of this coroutine, so it lives in the frame until GetSectionMch completes, as that
  // function requires of its argument.
  const section_mch::Conditions conditions = {
      {"sm.status", int64_t{0}},
      {"sm.section_name", arg.section_name()},
  };
  base::Result<std::vector<section_mch::SectionMch>> rows =
      co_await section_mch::GetSectionMch(conditions);
  if (!rows.ok()) co_return rows.error;
  // A section without an active assignment is not an error: the caller sees success and a reply
  // with no field set.
  if (rows.value.empty()) co_return base::Error();
  // Further rows are ignored. The query sets no order, so with several assignments the database
  // decides which merchant comes first.
  const mch::Mch& m = rows.value.front().Mch;
  reply->set_id(static_cast<int32_t>(m.ID));
  reply->set_only_success(m.OnlySuccess == 1);
  reply->set_notify_endpoint(m.NotifyEndpoint);
  reply->set_notify_method(m.NotifyMethod);
  reply->set_desc(m.Desc);
  reply->set_name(m.Name);
  co_return base::Error();
}

tarvel::runtime::Async<base::Error> Server::GetAppList(const tarvel::Context&,
                                                       const pb::ArgAppList& arg,
                                                       pb::AppList* reply) const {
  if (arg.mch_id().empty()) co_return errs::ErrMissingParameters;
  // The channel is passed on even when empty; only the merchant is required.
  base::Result<std::vector<app::App>> apps =
      co_await app::GetAppList(arg.mch_id(), arg.channel_id());
  if (!apps.ok()) co_return apps.error;
  // Sizes the repeated field once for all rows; the loop then appends in the order of the query.
  reply->mutable_apps()->Reserve(static_cast<int>(apps.value.size()));
  for (const app::App& a : apps.value) {
    pb::AppItem* item = reply->add_apps();
    item->set_app(a.App);
    item->set_name(a.Name);
  }
  co_return base::Error();
}

tarvel::runtime::Async<base::Error> Server::GetChannelList(const tarvel::Context&,
                                                           const pb::ArgChannelList& arg,
                                                           pb::ChannelList* reply) const {
  if (arg.mch_id().empty()) co_return errs::ErrMissingParameters;
  // The enum goes on as its plain number, so a value without a name in the protocol reaches the
  // query too and simply matches no channel.
  base::Result<std::vector<app::Channel>> channels =
      co_await app::GetChannelList(arg.mch_id(), arg.app_id(), static_cast<int32_t>(arg.type()));
  if (!channels.ok()) co_return channels.error;
  reply->mutable_channels()->Reserve(static_cast<int>(channels.value.size()));
  for (const app::Channel& c : channels.value) {
    pb::ChannelItem* item = reply->add_channels();
    item->set_channel(c.Channel);
    item->set_name(c.Name);
  }
  co_return base::Error();
}

// One const Server serves all calls, which works because its methods are const and it has no
// state. The strings are the names callers send, so changing one breaks them even though the code
// still compiles.
tarvel::Receiver NewReceiver() {
  return tarvel::MakeReceiver(std::make_shared<const Server>(),
                              {
                                  {"Login", &Server::Login},
                                  {"GetMchInfo", &Server::GetMchInfo},
                                  {"GetUserMch", &Server::GetUserMch},
                                  {"GetAppList", &Server::GetAppList},
                                  {"GetChannelList", &Server::GetChannelList},
                              });
}

}  // namespace mchsrv
