#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/runtime/async.h"

namespace mchsrv::mch {

// A merchant: one row of the table `mch`.
struct Mch {
  int64_t ID = 0;              // id
  std::string OpenId;          // open_id; filled by no query
  std::string Secret;          // secret
  std::string Name;            // name
  std::string Desc;            // desc
  int32_t NotifyMethod = 0;    // notify_method
  std::string NotifyEndpoint;  // notify_endpoint
  std::string Ctime;           // ctime, RFC 3339 in UTC
  std::string UpdateTime;      // update_time, RFC 3339 in UTC
  int8_t OnlySuccess = 0;      // only_success
};

// The merchant named `name`, read from the default database pool. Its Name is `name` as given.
// Fails with db::ErrNoRows ("sql: no rows in result set") when no merchant has the name, with
// the column's conversion error when a column does not fit (a NULL `desc`, for example) and with
// the database's error when the statement fails.
// A coroutine (tarvel/runtime/async.h): it suspends on the caller's loop while the database
// answers; `name` must stay valid until it completes.
tarvel::runtime::Async<base::Result<Mch>> GetMch(std::string_view name);

}  // namespace mchsrv::mch
