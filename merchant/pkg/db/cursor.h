#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merchant/pkg/db/connection.h"
#include "merchant/pkg/db/convert.h"
#include "merchant/pkg/db/lease.h"

namespace db {

// The result set of one executed statement, streamed from the server row by row, together with
// the connection it arrives on. Destroying the cursor hands the connection back to its pool,
// which frees the rest of the result set (see Pool).
//
// Not thread-safe; one user at a time.
class Cursor {
 public:
  // `statement` has just been executed on the connection of `lease`.
  Cursor(Lease lease, PreparedStatement& statement);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Reads the result's columns and points the row buffers at them, keeping the statement's
  // layout from an earlier execution when the columns are the same. A statement without a
  // result set gives a cursor without columns or rows. A suspending caller also reads the
  // whole result set here, so that stepping through it never waits; a blocking one streams it.
  tarvel::runtime::Async<base::Error> Start(Waiting waiting);

  // Steps to the next row: true when there is one; false at the end of the rows or when the
  // step failed, which error() then tells.
  bool Next();
  const base::Error& error() const { return error_; }

  size_t column_count() const { return columns_.size(); }
  std::string_view column_name(size_t index) const { return columns_[index].name; }
  // The column `index` of the current row; its bytes stay valid until the next step.
  ColumnValue column(size_t index) const;

 private:
  // Fetches the columns that did not fit their buffers again, into larger buffers.
  base::Error fetchTruncated();
  // Points the row buffers of the statement at the columns.
  base::Error bindColumns();

  // Makes the statement's layout fit the result's `count` columns `fields`.
  void layOut(const MYSQL_FIELD* fields, unsigned count);

  Lease lease_;
  MYSQL_STMT* stmt_;
  std::vector<ResultColumn>& columns_;  // of the statement, owned by the connection
  std::vector<MYSQL_BIND>& binds_;      // of the statement, owned by the connection
  bool done_ = false;
  base::Error error_;
};

}  // namespace db
