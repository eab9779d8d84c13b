#include "usercenter/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace usercenter {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

TEST(UrlTest, SplitsPrefixAndDecodesTheQuery) {
  auto parsed = parseUrl("http://127.0.0.1:8080/uc/a%20b?x=1&y=a+b&y=%2C&;bad=1&z&&=v#frag");
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  EXPECT_EQ(parsed.value.prefix, "http://127.0.0.1:8080/uc/a%20b");
  EXPECT_THAT(parsed.value.query,
              ElementsAre(Pair("", ElementsAre("v")), Pair("x", ElementsAre("1")),
                          Pair("y", ElementsAre("a b", ",")), Pair("z", ElementsAre(""))));
}

TEST(UrlTest, EscapesThePathAndHidesAPassword) {
  auto parsed = parseUrl("https://user:secret@uc.example.com/a b/中");
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  EXPECT_EQ(parsed.value.prefix, "https://user:secret@uc.example.com/a%20b/%E4%B8%AD");
  EXPECT_EQ(parsed.value.display, "https://user:***@uc.example.com/a%20b/%E4%B8%AD");
}

TEST(UrlTest, RefusesMalformedAddresses) {
  struct Case {
    const char* url;
    const char* reason;
  } cases[] = {
      {"/Api/login/login", "missing protocol scheme"},
      {"127.0.0.1:8080/Api", "first path segment in URL cannot contain colon"},
      {"http:/h/Api", "missing \"//\""},
      {"http://h:80x/Api", "invalid port \":80x\" after host"},
      {"http://h o/Api", "invalid character \" \" in host name"},
      {"http://h/a%zz", "invalid URL escape \"%zz\""},
      {"http://h/a%2", "invalid URL escape"},
      {"http://h/\x01", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseUrl(c.url);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error.text(), HasSubstr(c.reason));
  }
}

TEST(UrlTest, JoinPathKeepsTheBaseQueryBehindThePath) {
  EXPECT_EQ(joinPath("http://h/p?x=1", "/Api/ops"), "http://h/p/Api/ops?x=1");
  EXPECT_EQ(joinPath("http://h:1", "/Api/ops"), "http://h:1/Api/ops");
  EXPECT_EQ(joinPath("http://h#f", "/Api"), "http://h/Api#f");
}

TEST(UrlTest, EncodesSortedEscapedPairs) {
  Query query = {{"timestamp", {"1"}}, {"apps[]", {"a", "", "b c"}}, {"app", {"m"}}};
  EXPECT_EQ(encodeQuery(query), "app=m&apps%5B%5D=a&apps%5B%5D=&apps%5B%5D=b+c&timestamp=1");
  EXPECT_EQ(encodeQuery({}), "");
}

}  // namespace
}  // namespace usercenter
