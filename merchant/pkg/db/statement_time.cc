#include "merchant/pkg/db/statement_time.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>

namespace db {

std::chrono::milliseconds StatementLimit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(limit.count(), 1))));
}

std::string TimedStatement(std::string_view sql, std::chrono::milliseconds limit) {
  const uint64_t millis = static_cast<uint64_t>(StatementLimit(limit).count());
  return fmt::format("SET STATEMENT max_statement_time={}.{:03} FOR {}", millis / 1000,
                     millis % 1000, sql);
}

}  // namespace db
