/*
 * Reads section assignments together with their merchants through one joined SELECT. GetSectionMch
 * has buildSelect turn the conditions into statement text and a parallel list of arguments, awaits
 * the query, and scans row by row into the result. Column names enter the text only from a fixed
 * table, while values travel as bound parameters.
 */
#include "merchant/internal/mchsrv/section_mch/section_mch.h"

#include <string_view>

#include "merchant/pkg/db/db.h"

namespace mchsrv::section_mch {
namespace {

// The columns a condition may test, as callers name them and as the statement spells them.
struct FilterColumn {
  std::string_view reference;
  std::string_view sql;
};
// To allow another filter column, add it here; a reference must match an entry exactly, alias
// included.
constexpr FilterColumn kFilterColumns[] = {
    {"sm.id", "sm.`id`"},         {"sm.section_name", "sm.`section_name`"},
    {"sm.mch_id", "sm.`mch_id`"}, {"sm.status", "sm.`status`"},
    {"m.id", "m.`id`"},           {"m.name", "m.`name`"},
};

const FilterColumn* findFilterColumn(std::string_view reference) {
  for (const FilterColumn& column : kFilterColumns) {
    if (column.reference == reference) return &column;
  }
  return nullptr;
}

// The statement for `conditions` and its arguments (borrowing the texts of `conditions`).
base::Error buildSelect(const Conditions& conditions, std::string& sql,
                        std::vector<db::Arg>& args) {
  // Scan in GetSectionMch reads by position, so this column list and its arguments must change
  // together. The LEFT JOIN keeps sections whose merchant row is gone.
  sql =
      "SELECT sm.`id`, sm.`section_name`, sm.`mch_id`, sm.`status`, m.`id` AS `mch_id`, "
      "m.`name` AS `mch_name`, m.`secret`, m.`desc`, m.`notify_method`, m.`notify_endpoint`, "
      "m.`only_success` FROM `section_mch` AS sm LEFT JOIN `mch` AS m ON sm.`mch_id`=m.`id`";
  args.reserve(conditions.size());
  for (const auto& [reference, value] : conditions) {
    const FilterColumn* column = findFilterColumn(reference);
    if (column == nullptr) {
      return base::Error::Format("unknown column reference {:?} in section merchant conditions",
                                 reference);
    }
    // args is still empty for the first condition only. The map iterates in key order, so section
    // "sales" with status 0 gives " WHERE sm.`section_name`=? AND sm.`status`=?" and the arguments
    // "sales", 0.
    sql.append(args.empty() ? " WHERE " : " AND ").append(column->sql).append("=?");
    if (const int64_t* integer = std::get_if<int64_t>(&value)) {
      args.emplace_back(*integer);
    } else {
      args.emplace_back(std::string_view(std::get<std::string>(value)));
    }
  }
  return {};
}

}  // namespace

tarvel::runtime::Async<base::Result<std::vector<SectionMch>>> GetSectionMch(
    const Conditions& conditions) {
  std::string sql;
  std::vector<db::Arg> args;
  if (base::Error err = buildSelect(conditions, sql, args)) co_return err;
  // Held in the coroutine frame, so the pool object outlives the suspension below.
  const std::shared_ptr<db::Pool> pool = db::Engine();
  auto rows = co_await pool->QueryAsync(sql, args);
  if (!rows.ok()) co_return rows.error;
  std::vector<SectionMch> list;
  while (rows.value.Next()) {
    SectionMch& row = list.emplace_back();
    if (base::Error err =
            rows.value.Scan(&row.ID, &row.SectionName, &row.MchId, &row.Status, &row.Mch.ID,
                            &row.Mch.Name, &row.Mch.Secret, &row.Mch.Desc, &row.Mch.NotifyMethod,
                            &row.Mch.NotifyEndpoint, &row.Mch.OnlySuccess)) {
      co_return err;
    }
  }
  co_return list;
}

}  // namespace mchsrv::section_mch
