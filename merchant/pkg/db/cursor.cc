#include "merchant/pkg/db/cursor.h"

namespace db {
namespace {

// Room for most texts at the first try; longer ones are fetched again into a larger buffer.
constexpr size_t kInitialBuffer = 128;

// Maps the server's many types to the few that the buffers hold. A BIGINT UNSIGNED becomes
// kUnsigned, so that 18446744073709551615 is not read as -1; types without a case, such as DECIMAL
// or TEXT, are fetched as bytes.
ColumnValue::Kind kindOf(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) ? ColumnValue::Kind::kUnsigned
                                           : ColumnValue::Kind::kInteger;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnValue::Kind::kDateTime;
    default:
      return ColumnValue::Kind::kBytes;
  }
}

}  // namespace

Cursor::Cursor(Lease lease, PreparedStatement& statement)
    : lease_(std::move(lease)),
      stmt_(statement.handle.get()),
      columns_(statement.columns),
      binds_(statement.binds) {}

tarvel::runtime::Async<base::Error> Cursor::Start(Waiting waiting) {
  MYSQL_RES* metadata = mysql_stmt_result_metadata(stmt_);
  if (metadata == nullptr) {
    done_ = true;
    columns_.clear();
    binds_.clear();
    co_return mysql_stmt_errno(stmt_) != 0 ? lease_->StatementError(stmt_) : base::Error();
  }
  layOut(mysql_fetch_fields(metadata), mysql_num_fields(metadata));
  mysql_free_result(metadata);
  if (base::Error err = bindColumns()) co_return err;
  if (waiting == Waiting::kSuspend) co_return co_await lease_->StoreResult(waiting);
  co_return base::Error();
}

void Cursor::layOut(const MYSQL_FIELD* fields, unsigned count) {
  auto same = [&] {
    if (columns_.size() != count) return false;
    for (unsigned i = 0; i < count; ++i) {
      if (columns_[i].kind != kindOf(fields[i]) ||
          columns_[i].name != std::string_view(fields[i].name, fields[i].name_length)) {
        return false;
      }
    }
    return true;
  };
  if (same()) return;
  // Both vectors get their final size before any address is taken: the binds point into the
  // elements of columns_, and a later reallocation would leave them dangling.
  columns_.assign(count, ResultColumn{});
  binds_.assign(count, MYSQL_BIND{});
  for (unsigned i = 0; i < count; ++i) {
    ResultColumn& column = columns_[i];
    column.name.assign(fields[i].name, fields[i].name_length);
    column.kind = kindOf(fields[i]);
    MYSQL_BIND& bind = binds_[i];
    bind.is_null = &column.is_null;
    bind.error = &column.truncated;
    switch (column.kind) {
      case ColumnValue::Kind::kInteger:
      case ColumnValue::Kind::kUnsigned:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &column.integer;
        bind.is_unsigned = column.kind == ColumnValue::Kind::kUnsigned;
        break;
      case ColumnValue::Kind::kDateTime:
        bind.buffer_type = MYSQL_TYPE_DATETIME;
        bind.buffer = &column.time;
        bind.buffer_length = sizeof(column.time);
        break;
      default:
        column.buffer.resize(kInitialBuffer);
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.length = &column.length;
        break;
    }
  }
}

base::Error Cursor::bindColumns() {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (binds_[i].buffer_type == MYSQL_TYPE_STRING) {
      binds_[i].buffer = columns_[i].buffer.data();
      binds_[i].buffer_length = columns_[i].buffer.size();
    }
  }
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return lease_->StatementError(stmt_);
  return {};
}

bool Cursor::Next() {
  if (done_) return false;
  const int status = mysql_stmt_fetch(stmt_);
  if (status == 0) return true;
  done_ = true;
  if (status == MYSQL_NO_DATA) return false;
  if (status == MYSQL_DATA_TRUNCATED) {
    error_ = fetchTruncated();
    done_ = !error_.ok();
    return error_.ok();
  }
  error_ = lease_->StatementError(stmt_);
  return false;
}

base::Error Cursor::fetchTruncated() {
  bool grown = false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    ResultColumn& column = columns_[i];
    if (binds_[i].buffer_type != MYSQL_TYPE_STRING || column.is_null ||
        column.length <= column.buffer.size()) {
      continue;
    }
    column.buffer.resize(column.length);
    binds_[i].buffer = column.buffer.data();
    binds_[i].buffer_length = column.buffer.size();
    if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
      return lease_->StatementError(stmt_);
    }
    grown = true;
  }
  return grown ? bindColumns() : base::Error();
}

ColumnValue Cursor::column(size_t index) const {
  const ResultColumn& column = columns_[index];
  ColumnValue value;
  // For NULL the buffers may still hold an earlier row's value, so they are not read.
  if (column.is_null) return value;
  value.kind = column.kind;
  switch (column.kind) {
    case ColumnValue::Kind::kInteger:
    case ColumnValue::Kind::kUnsigned:
      value.integer = column.integer;
      break;
    case ColumnValue::Kind::kDateTime:
      value.date_time =
          DateTime{static_cast<int>(column.time.year),       static_cast<int>(column.time.month),
                   static_cast<int>(column.time.day),        static_cast<int>(column.time.hour),
                   static_cast<int>(column.time.minute),     static_cast<int>(column.time.second),
                   static_cast<int>(column.time.second_part)};
      break;
    default:
      value.bytes = std::string_view(column.buffer.data(), column.length);
      break;
  }
  return value;
}

}  // namespace db
