#include "merchant/pkg/db/rows.h"

#include "merchant/pkg/db/convert.h"
#include "merchant/pkg/db/cursor.h"

namespace db {

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  on_row_ = cursor_ != nullptr && cursor_->Next();
  return on_row_;
}

base::Error Rows::Err() const { return cursor_ ? cursor_->error() : base::Error(); }

void Rows::Close() {
  cursor_.reset();
  on_row_ = false;
}

// Testing on_row_ first keeps a Scan made before Next, after the last row or after Close from
// reaching the cursor, which may be null by then.
base::Error Rows::checkScan(size_t destinations) const {
  if (!on_row_) return base::Error::New("sql: Scan called without calling Next");
  if (destinations != cursor_->column_count()) {
    return base::Error::Format("sql: expected {} destination arguments in Scan, not {}",
                               cursor_->column_count(), destinations);
  }
  return {};
}

base::Error Rows::columnError(size_t column, const base::Error& cause) const {
  return base::Error::Format("sql: Scan error on column index {}, name {:?}: {}", column,
                             cursor_->column_name(column), cause.text());
}

base::Result<std::map<std::string, std::string, std::less<>>> Rows::Named() const {
  if (!on_row_) return base::Error::New("sql: Named called without calling Next");
  std::map<std::string, std::string, std::less<>> row;
  for (size_t column = 0; column < cursor_->column_count(); ++column) {
    const ColumnValue value = cursor_->column(column);
    if (value.kind == ColumnValue::Kind::kNull) continue;
    std::string text;
    if (base::Error err = scanColumn(column, &text)) return err;
    row.emplace(cursor_->column_name(column), std::move(text));
  }
  return row;
}

base::Error Rows::scanColumn(size_t column, std::string* dest) const {
  if (base::Error err = ConvertToText(cursor_->column(column), dest)) {
    return columnError(column, err);
  }
  return {};
}

base::Error Rows::scanInteger(size_t column, int bits, int64_t* dest) const {
  if (base::Error err = ConvertToInteger(cursor_->column(column), bits, dest)) {
    return columnError(column, err);
  }
  return {};
}

template <typename Int>
base::Error Rows::scanNarrow(size_t column, Int* dest) const {
  int64_t value = 0;
  // The width passed on is 32 for int32_t and 8 for int8_t. On an error *dest keeps its old value.
  base::Error err = scanInteger(column, static_cast<int>(sizeof(Int) * 8), &value);
  if (!err) *dest = static_cast<Int>(value);
  return err;
}

base::Error Rows::scanColumn(size_t column, int64_t* dest) const {
  return scanInteger(column, 64, dest);
}

base::Error Rows::scanColumn(size_t column, int32_t* dest) const {
  return scanNarrow(column, dest);
}

base::Error Rows::scanColumn(size_t column, int8_t* dest) const { return scanNarrow(column, dest); }

}  // namespace db
