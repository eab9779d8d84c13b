#include "tools/mchctl/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using ::testing::HasSubstr;

class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mchctl-password-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string path_;
};

TEST_F(PasswordFile, FirstLineWithoutItsEnd) {
  struct Case {
    const char* text;
    const char* password;
  };
  constexpr Case kCases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"with spaces \n second line\n", "with spaces "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    base::Result<std::string> password = mchctl::ReadPassword(path_);
    ASSERT_TRUE(password.ok()) << password.error.text();
    EXPECT_EQ(password.value, c.password);
  }
}

TEST_F(PasswordFile, EmptyOrMissingIsAnError) {
  write("\n");
  base::Result<std::string> empty = mchctl::ReadPassword(path_);
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error.text(), HasSubstr("empty"));

  base::Result<std::string> missing = mchctl::ReadPassword(path_ + ".absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error.text(), HasSubstr(path_ + ".absent"));
}

}  // namespace
