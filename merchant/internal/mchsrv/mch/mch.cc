#include "merchant/internal/mchsrv/mch/mch.h"

#include "merchant/pkg/db/db.h"
#include "merchant/pkg/db/errors.h"

namespace mchsrv::mch {

base::Result<Mch> GetMch(std::string_view name) {
  static constexpr std::string_view kSelect =
      "SELECT `id`, `secret`, `desc`, `notify_method`, `notify_endpoint`, `only_success`, "
      "`ctime`, `update_time` FROM mch WHERE `name`=? LIMIT 1";
  const db::Arg args[] = {name};
  auto rows = db::Engine()->Query(kSelect, args);
  if (!rows.ok()) return rows.error;
  if (!rows.value.Next()) {
    base::Error err = rows.value.Err();
    return err ? err : db::ErrNoRows;
  }
  Mch mch;
  mch.Name = name;
  if (base::Error err =
          rows.value.Scan(&mch.ID, &mch.Secret, &mch.Desc, &mch.NotifyMethod, &mch.NotifyEndpoint,
                          &mch.OnlySuccess, &mch.Ctime, &mch.UpdateTime)) {
    return err;
  }
  return mch;
}

}  // namespace mchsrv::mch
