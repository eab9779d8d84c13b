/*
 * Checks parseAddr against a table of addresses, from plain ones to malformed ones.
 */
#include "tarvel/registry/nacos/parse_addr.h"

#include <gtest/gtest.h>

namespace tarvel::nacos {
namespace {

TEST(ParseAddrTest, SplitsHostAndPortOrGivesNothing) {
  struct Case {
    const char* addr;
    const char* host;
    uint64_t port;
  };
  // 18446744073709551615 is the largest 64-bit value and is kept; one more overflows and gives 0.
  // A port of 0 therefore stands for a literal zero as well as for an unreadable port, while an
  // empty host with port 0 marks a wrong number of colons.
  const Case kCases[] = {
      {"10.0.0.5:9000", "10.0.0.5", 9000},
      {":9000", "", 9000},
      {"10.0.0.5:70000", "10.0.0.5", 70000},
      {"h:18446744073709551615", "h", 18446744073709551615u},
      {"10.0.0.5:0", "10.0.0.5", 0},
      {"10.0.0.5:", "10.0.0.5", 0},
      {"10.0.0.5:abc", "10.0.0.5", 0},
      {"10.0.0.5:+80", "10.0.0.5", 0},
      {"10.0.0.5:-80", "10.0.0.5", 0},
      {"10.0.0.5: 80", "10.0.0.5", 0},
      {"10.0.0.5:80x", "10.0.0.5", 0},
      {"h:18446744073709551616", "h", 0},
      {"10.0.0.5", "", 0},
      {"", "", 0},
      {"[::1]:9000", "", 0},
      {"a:b:c", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.addr);
    HostPort got = parseAddr(c.addr);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
  }
}

}  // namespace
}  // namespace tarvel::nacos
