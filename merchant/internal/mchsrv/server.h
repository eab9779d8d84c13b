#pragma once

#include "base/error.h"
#include "merchant/api/pb/api.pb.h"
#include "tarvel/context.h"
#include "tarvel/method_table.h"

namespace mchsrv {

// The merchant service: the five methods callers address under the configured service name.
// Each checks its argument, runs one database query or one user-centre call, and fills the
// reply; on failure it returns the error, whose text the framework sends back to the caller.
//
// Server holds no state. The methods use the default database pool (db::Engine), the shared
// user-centre client (config::UcClient) and the service log, so any number of calls may run at
// once. The call context is not used. All five are coroutine methods: they run on the loop
// that read the call and suspend while the database or the user centre answers.
class Server {
 public:
  // Logs a user in at the user centre: by token when the argument has one, else by user name
  // and password from this host's internal address. Fills every reply field but mch_id.
  // A coroutine method: it runs on the loop that read the call and is suspended, holding no
  // thread, while the user centre answers. Faults raised in its own steps (C++ exceptions:
  // choosing the client, filling the reply) are caught, logged with the stack as "panic:",
  // and answered with an error carrying the fault's text.
  tarvel::runtime::Async<base::Error> Login(const tarvel::Context& ctx, const pb::ArgLogin& arg,
                                            pb::UserInfo* reply) const;

  // The merchant named arg.name; its id is left 0. Logs "GetMchInfo failed" when the query
  // fails, a name no merchant has included ("sql: no rows in result set").
  tarvel::runtime::Async<base::Error> GetMchInfo(const tarvel::Context& ctx, const pb::ArgMch& arg,
                                                 pb::MchInfo* reply) const;

  // The merchant of the first active (status 0) assignment of section arg.section_name, without
  // its secret; an empty reply when the section has none.
  tarvel::runtime::Async<base::Error> GetUserMch(const tarvel::Context& ctx,
                                                 const pb::ArgSectionMch& arg,
                                                 pb::MchInfo* reply) const;

  // The active apps of merchant arg.mch_id (a merchant name), of channel arg.channel_id when
  // given.
  tarvel::runtime::Async<base::Error> GetAppList(const tarvel::Context& ctx,
                                                 const pb::ArgAppList& arg,
                                                 pb::AppList* reply) const;

  // The channels of merchant arg.mch_id (a merchant name), of app arg.app_id when given, of the
  // kind arg.type.
  tarvel::runtime::Async<base::Error> GetChannelList(const tarvel::Context& ctx,
                                                     const pb::ArgChannelList& arg,
                                                     pb::ChannelList* reply) const;
};

// A Server with its method table, ready for tarvel::Server::Register.
tarvel::Receiver NewReceiver();

}  // namespace mchsrv
