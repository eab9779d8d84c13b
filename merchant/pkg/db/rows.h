#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace db {

class Cursor;

// The rows of one query, read by column position.
//
// Example:
//   auto rows = pool->Query("SELECT id, name FROM mch WHERE status=?", args);
//   if (!rows.ok()) return rows.error;
//   while (rows.value.Next()) {
//     int64_t id; std::string name;
//     if (base::Error err = rows.value.Scan(&id, &name)) ...
//   }
//   if (rows.value.Err()) ...
//
// Destroying the rows frees the result set and gives the connection back to its pool.
// Not thread-safe; one user at a time. Move-only.
class Rows {
 public:
  Rows();  // no rows
  explicit Rows(std::unique_ptr<Cursor> cursor);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false at the end or when stepping failed (see Err).
  bool Next();

  // The error met while stepping, if any.
  base::Error Err() const;

  // Reads the current row's columns, in order, into `dest`: one destination per column, each a
  // std::string, int64_t, int32_t or int8_t. Stops at the first column that cannot be
  // converted; its error names the column, for example
  //   sql: Scan error on column index 2, name "desc": converting NULL to string is unsupported
  template <typename... Dest>
  base::Error Scan(Dest*... dest) {
    if (base::Error err = checkScan(sizeof...(Dest))) return err;
    base::Error err;
    size_t column = 0;
    ((err = err ? err : scanColumn(column++, dest)), ...);
    return err;
  }

  // The current row as column name -> text, NULL columns left out: for statements whose
  // columns are known by name only (SHOW ...). Fails as Scan does without a current row.
  base::Result<std::map<std::string, std::string, std::less<>>> Named() const;

  // Frees the result set and gives the connection back now. Idempotent.
  void Close();

 private:
  base::Error checkScan(size_t destinations) const;
  base::Error scanColumn(size_t column, std::string* dest) const;
  base::Error scanColumn(size_t column, int64_t* dest) const;
  base::Error scanColumn(size_t column, int32_t* dest) const;
  base::Error scanColumn(size_t column, int8_t* dest) const;
  base::Error scanInteger(size_t column, int bits, int64_t* dest) const;
  template <typename Int>
  base::Error scanNarrow(size_t column, Int* dest) const;
  base::Error columnError(size_t column, const base::Error& cause) const;

  std::unique_ptr<Cursor> cursor_;
  bool on_row_ = false;
};

}  // namespace db
