#include "merchant/internal/mchsrv/app/app.h"

#include <vector>

#include "merchant/pkg/db/db.h"

namespace mchsrv::app {
namespace {

// Room the lists start with.
constexpr size_t kListCapacity = 50;

}  // namespace

tarvel::runtime::Async<base::Result<std::vector<App>>> GetAppList(std::string_view mch,
                                                                  std::string_view channel) {
  static constexpr std::string_view kOfChannel =
      "SELECT a.app, a.`name`,a.channel FROM apps a, mch WHERE a.mch_id=mch.id AND "
      "a.`status`=1 AND mch.`name`=? AND a.`channel`=? ORDER BY a.app";
  // One row per app code: its first row (lowest id) supplies the name and the channel. Picking
  // that row in a grouped subquery, rather than selecting the columns bare next to GROUP BY,
  // keeps the statement valid on servers with ONLY_FULL_GROUP_BY in their SQL mode and the
  // name and channel from one and the same row.
  static constexpr std::string_view kPerApp =
      "SELECT a.app, a.`name`,a.channel FROM apps a JOIN (SELECT MIN(a.id) AS id FROM apps a, "
      "mch WHERE a.mch_id=mch.id AND a.`status`=1 AND mch.`name`=? GROUP BY a.app) first_rows "
      "ON a.id=first_rows.id ORDER BY a.app";
  const db::Arg args[] = {mch, channel};
  const std::shared_ptr<db::Pool> pool = db::Engine();
  base::Result<db::Rows> rows;
  if (channel.empty()) {
    rows = co_await pool->QueryAsync(kPerApp, std::span(args, 1));
  } else {
    rows = co_await pool->QueryAsync(kOfChannel, args);
  }
  if (!rows.ok()) co_return rows.error;
  std::vector<App> list;
  list.reserve(kListCapacity);
  while (rows.value.Next()) {
    App app;
    if (rows.value.Scan(&app.App, &app.Name, &app.Channel).ok()) list.push_back(std::move(app));
  }
  co_return list;
}

tarvel::runtime::Async<base::Result<std::vector<Channel>>> GetChannelList(std::string_view mch,
                                                                          std::string_view app,
                                                                          int32_t type) {
  std::string sql;
  std::vector<db::Arg> args = {mch};
  if (!app.empty()) {
    sql =
        "SELECT c.channel, c.name FROM channels c, apps a, mch m WHERE c.mch_id=m.id AND "
        "a.mch_id=m.id AND c.channel=a.channel AND m.`name`=? AND a.app=? AND a.`status`=1 AND "
        "c.`status`=1 ";
    args.emplace_back(app);
  } else {
    sql =
        "SELECT c.`channel`, c.`name` FROM `channels` c, `mch` WHERE `c`.`mch_id`=`mch`.`id` "
        "AND `mch`.`name`=? ";
  }
  if (type != 0) {
    sql.append("AND c.`minigame`=? ");
    args.emplace_back(int64_t{type} - 1);
  }
  sql.append("ORDER BY `channel`");

  const std::shared_ptr<db::Pool> pool = db::Engine();
  auto rows = co_await pool->QueryAsync(sql, args);
  if (!rows.ok()) co_return rows.error;
  std::vector<Channel> list;
  list.reserve(kListCapacity);
  while (rows.value.Next()) {
    Channel channel;
    if (rows.value.Scan(&channel.Channel, &channel.Name).ok()) list.push_back(std::move(channel));
  }
  co_return list;
}

}  // namespace mchsrv::app
