#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarvel/runtime/async.h"

namespace mchsrv::app {

// An app of a merchant: a row of `apps`.
struct App {
  int64_t ID = 0;       // id; filled by no query
  int64_t MchId = 0;    // mch_id; filled by no query
  std::string App;      // app, the app's code
  std::string Channel;  // channel
  std::string Name;     // name
  int64_t Status = 0;   // status; filled by no query
};

// A distribution channel of a merchant: a row of `channels`.
struct Channel {
  int64_t ID = 0;       // filled by no query
  int64_t MchId = 0;    // filled by no query
  std::string Channel;  // channel, the channel's code
  std::string Name;     // name
};

// The active apps (status 1) of the merchant named `mch`, ordered by app code, from the default
// database pool. With a `channel`, the apps of that channel; without one, each app code once,
// with the name and channel of one of its rows. Rows that do not fit the record are left out,
// and an error while stepping through the rows ends the list there. Fails only when the
// statement fails.
// A coroutine, as both below (tarvel/runtime/async.h); its arguments must stay valid until it
// completes.
tarvel::runtime::Async<base::Result<std::vector<App>>> GetAppList(std::string_view mch,
                                                                  std::string_view channel);

// The channels of the merchant named `mch`, ordered by channel code, from the default database
// pool. With an `app` code, only active channels (status 1) that carry that app, itself active;
// without one, every channel whatever its status. `type` 0 takes every kind, 1 channels whose
// minigame is 0, 2 those whose minigame is 1 (in general: minigame = type - 1). Rows that do not
// fit are left out and stepping errors end the list, as in GetAppList.
tarvel::runtime::Async<base::Result<std::vector<Channel>>> GetChannelList(std::string_view mch,
                                                                          std::string_view app,
                                                                          int32_t type);

}  // namespace mchsrv::app
