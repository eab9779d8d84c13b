#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "merchant/internal/mchsrv/mch/mch.h"
#include "tarvel/runtime/async.h"

namespace mchsrv::section_mch {

// The merchant an organisational section works for: a row of `section_mch` with the merchant
// row it refers to.
struct SectionMch {
  int64_t ID = 0;           // section_mch.id
  std::string SectionName;  // section_mch.section_name
  int64_t MchId = 0;        // section_mch.mch_id
  int64_t Status = 0;       // section_mch.status
  mch::Mch Mch;             // the merchant: ID, Name, Secret, Desc, NotifyMethod,
                            // NotifyEndpoint and OnlySuccess are filled
};

// Row filter: column reference -> the value the column must equal. The references a query
// accepts are "sm.id", "sm.section_name", "sm.mch_id", "sm.status" (of section_mch) and "m.id",
// "m.name" (of mch); values are always bound as statement parameters.
using ConditionValue = std::variant<int64_t, std::string>;
using Conditions = std::map<std::string, ConditionValue, std::less<>>;

// The section rows that satisfy every condition (all rows for none), each with its merchant,
// in the database's order, from the default database pool. Fails with the conversion error of
// the first row that does not fit (a section whose merchant is gone has NULL merchant columns),
// with the database's error when the statement fails and with an error naming an unknown
// column reference without running anything.
// A coroutine (tarvel/runtime/async.h); `conditions` must stay valid until it completes.
tarvel::runtime::Async<base::Result<std::vector<SectionMch>>> GetSectionMch(
    const Conditions& conditions);

}  // namespace mchsrv::section_mch
