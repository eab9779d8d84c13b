/*
 * Looks a merchant up by name and turns its row into a record, passing on the first error met.
 */
#include "merchant/internal/mchsrv/mch/mch.h"

#include "merchant/pkg/db/db.h"
#include "merchant/pkg/db/errors.h"

namespace mchsrv::mch {

tarvel::runtime::Async<base::Result<Mch>> GetMch(std::string_view name) {
  static constexpr std::string_view kSelect =
      "SELECT `id`, `secret`, `desc`, `notify_method`, `notify_endpoint`, `only_success`, "
      "`ctime`, `update_time` FROM mch WHERE `name`=? LIMIT 1";
  const db::Arg args[] = {name};
  // Held across the suspension, so the pool outlives the query even if the default pool is
  // replaced.
  const std::shared_ptr<db::Pool> pool = db::Engine();
  auto rows = co_await pool->QueryAsync(kSelect, args);
  if (!rows.ok()) co_return rows.error;
  if (!rows.value.Next()) {
    // A stepping error also looks like no row, so it is checked before answering ErrNoRows.
    base::Error err = rows.value.Err();
    co_return err ? err : db::ErrNoRows;
  }
  Mch mch;
  mch.Name = name;
  // The targets must follow the order of the SELECT list.
  if (base::Error err =
          rows.value.Scan(&mch.ID, &mch.Secret, &mch.Desc, &mch.NotifyMethod, &mch.NotifyEndpoint,
                          &mch.OnlySuccess, &mch.Ctime, &mch.UpdateTime)) {
    co_return err;
  }
  co_return mch;
}

}  // namespace mchsrv::mch
