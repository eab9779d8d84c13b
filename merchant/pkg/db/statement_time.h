#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace db {

// The statement a pool prepares for `sql` that must end within `limit`:
// "SET STATEMENT max_statement_time=<seconds> FOR <sql>", so that the server itself stops it
// (also while it waits for a lock) and the connection stays usable. The limit is rounded up to
// a power of two milliseconds, which never stops a statement before its caller's deadline and
// keeps the texts, and so the statements prepared on each connection, few.
//
// Why this and not the connection's read timeout: that one counts whole seconds, is fixed when
// the connection is opened, and leaves the statement running on the server while the client
// gives the connection up (measured by build/bin/statement_time_bench).
std::string TimedStatement(std::string_view sql, std::chrono::milliseconds limit);

// The max_statement_time TimedStatement gives a statement that must end within `limit`.
std::chrono::milliseconds StatementLimit(std::chrono::milliseconds limit);

}  // namespace db
