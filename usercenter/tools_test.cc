/*
 * Checks the signing helpers without a server or client. Md5 is compared with known digests first;
 * the signature tests then build their expected values with Md5 itself, so they pin down the exact
 * text that is signed rather than a digest.
 */
#include "usercenter/tools.h"

#include <gtest/gtest.h>

namespace usercenter {
namespace {

TEST(Md5Test, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Md5(c.text), c.digest);
  }
}

TEST(SignTest, SortsPairsAndAppendsTheKey) {
  // The pairs are signed in their escaped form, sorted by name, whatever their order in the
  // query.
  EXPECT_EQ(getSign("username=U&app=A&timestamp=T&password=W&ip=I", "K"),
            Md5("app=A&ip=I&password=W&timestamp=T&username=U&key=K"));
  // "%2C" has to reach the digest as written; decoding it to a comma would change the signature.
  EXPECT_EQ(getSign("app=demo&id=3%2C5&timestamp=9", "K"),
            Md5("app=demo&id=3%2C5&timestamp=9&key=K"));
}

TEST(SignTest, RepeatedNameKeepsItsLastValue) {
  // Three values of the escaped name "apps[]" go in, and only the last, "c", is signed.
  EXPECT_EQ(getSign("app=A&apps%5B%5D=a&apps%5B%5D=b&apps%5B%5D=c", "K"),
            Md5("app=A&apps%5B%5D=c&key=K"));
}

TEST(SignTest, BuildQueryStringAppendsTheSignatureLast) {
  // The sent query stays "b=2&a=1" while the signature covers "a=1&b=2".
  EXPECT_EQ(buildQueryString("b=2&a=1", "K"), "b=2&a=1&sign=" + Md5("a=1&b=2&key=K"));
  EXPECT_EQ(sortMap({{"b", "2"}, {"a", "1"}}), "&a=1&b=2");
  EXPECT_EQ(serverApiSign("m", "9", "10.0.0.1", "K"), Md5("_from=m&_time=9&_ip=10.0.0.1&key=K"));
}

TEST(PpTest, ExactByteEquality) {
  std::vector<std::string> list = {"a", "B", "c d"};
  EXPECT_TRUE(pp("a", list));
  EXPECT_TRUE(pp("c d", list));
  // Letter case and spaces count: the list holds "B" and "a", not "b" or " a".
  EXPECT_FALSE(pp("b", list));
  EXPECT_FALSE(pp(" a", list));
  EXPECT_FALSE(pp("a", {}));
}

}  // namespace
}  // namespace usercenter
