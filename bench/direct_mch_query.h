#pragma once

// The merchant lookup statement of mchsrv::mch::GetMch issued straight through libmariadb, with
// no pool or layer above it: the floor the database benchmarks compare against.

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "merchant/pkg/db/testing/test_database.h"

namespace bench {

// One connection of its own with the statement prepared once and its parameter and result
// buffers bound. Not thread-safe: one per thread. Call mysql_library_init before the first
// Open when threads are started.
class DirectMchQuery {
 public:
  static constexpr std::string_view kSelectMch =
      "SELECT `id`, `secret`, `desc`, `notify_method`, `notify_endpoint`, `only_success`, "
      "`ctime`, `update_time` FROM mch WHERE `name`=? LIMIT 1";

  // Connects to the database of `server` over TCP and prepares the statement for `name`, which
  // must outlive the query.
  static base::Result<std::unique_ptr<DirectMchQuery>> Open(const db::testing::TestServer& server,
                                                            std::string_view name) {
    auto query = std::make_unique<DirectMchQuery>(Passkey{}, name);
    if (base::Error err = query->open(server)) return err;
    return query;
  }

  // For Open only.
  struct Passkey {
    explicit Passkey() = default;
  };
  DirectMchQuery(Passkey, std::string_view name) : name_(name), name_length_(name.size()) {}

  DirectMchQuery(const DirectMchQuery&) = delete;
  DirectMchQuery& operator=(const DirectMchQuery&) = delete;

  // Executes the statement and fetches its row; the merchant's id is then id().
  base::Error Execute() {
    if (mysql_stmt_execute(stmt_.get()) != 0 || mysql_stmt_fetch(stmt_.get()) != 0) {
      return base::Error::New(mysql_stmt_error(stmt_.get()));
    }
    mysql_stmt_free_result(stmt_.get());
    return {};
  }

  int64_t id() const { return id_; }

 private:
  struct MysqlCloser {
    void operator()(MYSQL* mysql) const { mysql_close(mysql); }
  };
  struct StatementCloser {
    void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
  };

  base::Error open(const db::testing::TestServer& s) {
    mysql_.reset(mysql_init(nullptr));
    if (!mysql_) return base::Error::New("mysql_init: out of memory");
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql_.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql_.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(mysql_.get(), s.host.c_str(), s.user.c_str(), s.password.c_str(),
                            s.database.c_str(), s.port, nullptr, 0)) {
      return base::Error::New(mysql_error(mysql_.get()));
    }
    stmt_.reset(mysql_stmt_init(mysql_.get()));
    if (!stmt_ || mysql_stmt_prepare(stmt_.get(), kSelectMch.data(), kSelectMch.size()) != 0) {
      return base::Error::New(mysql_error(mysql_.get()));
    }
    param_.buffer_type = MYSQL_TYPE_STRING;
    param_.buffer = const_cast<char*>(name_.data());
    param_.buffer_length = name_.size();
    param_.length = &name_length_;
    if (mysql_stmt_bind_param(stmt_.get(), &param_) != 0) {
      return base::Error::New(mysql_stmt_error(stmt_.get()));
    }

    auto bindText = [&](int i, char* buffer, size_t size) {
      result_[i].buffer_type = MYSQL_TYPE_STRING;
      result_[i].buffer = buffer;
      result_[i].buffer_length = size;
      result_[i].length = &lengths_[i];
    };
    result_[0].buffer_type = MYSQL_TYPE_LONGLONG;
    result_[0].buffer = &id_;
    bindText(1, secret_, sizeof secret_);
    bindText(2, desc_, sizeof desc_);
    result_[3].buffer_type = MYSQL_TYPE_LONG;
    result_[3].buffer = &notify_method_;
    bindText(4, endpoint_, sizeof endpoint_);
    result_[5].buffer_type = MYSQL_TYPE_TINY;
    result_[5].buffer = &only_success_;
    result_[6].buffer_type = MYSQL_TYPE_DATETIME;
    result_[6].buffer = &ctime_;
    result_[7].buffer_type = MYSQL_TYPE_DATETIME;
    result_[7].buffer = &update_time_;
    if (mysql_stmt_bind_result(stmt_.get(), result_) != 0) {
      return base::Error::New(mysql_stmt_error(stmt_.get()));
    }
    return {};
  }

  // The statement's buffers; bound by address, so the object never moves.
  const std::string_view name_;
  unsigned long name_length_;
  MYSQL_BIND param_{};
  int64_t id_ = 0;
  int32_t notify_method_ = 0;
  int8_t only_success_ = 0;
  char secret_[128] = {};
  char desc_[512] = {};
  char endpoint_[512] = {};
  MYSQL_TIME ctime_{}, update_time_{};
  unsigned long lengths_[8] = {};
  MYSQL_BIND result_[8] = {};

  // Declared last so that they close before the buffers go.
  std::unique_ptr<MYSQL, MysqlCloser> mysql_;
  std::unique_ptr<MYSQL_STMT, StatementCloser> stmt_;
};

}  // namespace bench
