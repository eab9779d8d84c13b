/*
 * Exercises HeadReader through its public calls. One table compares the state reached when an
 * input arrives whole with the state reached when it arrives byte by byte, and a second table
 * checks the parts reported for complete heads. The last two tests take one reader through several
 * heads on a connection and past a small limit. Each table row gets fresh readers, because a
 * reader keeps bytes and state between calls.
 */
#include "tarvel/metrics/http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::metrics {
namespace {

// Names the error states by their HTTP status, so a failed comparison prints "431" rather than a
// bare enumerator value. Leaving out a default case lets compilers that check enum switches point
// at a newly added state; the final return covers values outside the enumerators.
const char* stateName(HeadState state) {
  switch (state) {
    case HeadState::kIncomplete:
      return "incomplete";
    case HeadState::kComplete:
      return "complete";
    case HeadState::kBadRequest:
      return "400";
    case HeadState::kUriTooLong:
      return "414";
    case HeadState::kFieldsTooLarge:
      return "431";
    case HeadState::kVersionNotKnown:
      return "505";
  }
  return "?";
}

// Ends each line with CRLF but leaves out the empty line that closes a head. With value_size 1000,
// a line named X-0 takes 5 + 1000 + 2 = 1007 bytes, so nine lines make 9063 and pass the default
// max_bytes of 8192; eight would still fit.
std::string fields(int count, size_t value_size) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += "X-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

// Inputs are std::string because one row holds a NUL, where a plain literal would be cut short.
// That row passes its length: 16 bytes of request line, 8 of field and 2 of empty line make 26.
TEST(HeadReaderTest, StatesOfHeads) {
  const std::string long_target(9000, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    const char* state;
  } cases[] = {
      {"minimal", "GET / HTTP/1.1\r\n\r\n", "complete"},
      {"bare line feeds", "GET /metrics HTTP/1.0\nHost: x\n\n", "complete"},
      {"empty lines first", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", "complete"},
      {"no empty line yet", "GET / HTTP/1.1\r\nHost: x\r\n", "incomplete"},
      {"line not ended", "GET /metr", "incomplete"},
      {"request line over the limit, unended", "GET /" + long_target, "414"},
      {"request line over the limit", "GET /" + long_target + " HTTP/1.1\r\n\r\n", "414"},
      {"fields over the limit", "GET / HTTP/1.1\r\n" + fields(9, 1000), "431"},
      {"fields over the limit, ended", "GET / HTTP/1.1\r\n" + fields(9, 1000) + "\r\n", "431"},
      {"too many fields", "GET / HTTP/1.1\r\n" + fields(65, 1) + "\r\n", "431"},
      {"as many fields as allowed", "GET / HTTP/1.1\r\n" + fields(64, 1) + "\r\n", "complete"},
      {"no target", "GET HTTP/1.1\r\n\r\n", "400"},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", "400"},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", "400"},
      {"control in target", "GET /\x01 HTTP/1.1\r\n\r\n", "400"},
      {"not HTTP", "GET / FTP/1.1\r\n\r\n", "400"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", "505"},
      {"field without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", "400"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
      {"folded field", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "400"},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), "400"},
      {"bad length", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadReader whole;
    EXPECT_STREQ(stateName(whole.Add(c.bytes)), c.state);
    // The same bytes one at a time end in the same state.
    HeadReader dripped;
    // Room drops to 0 once the state is decided, which can be before the input ends: the unended
    // request line of 9005 bytes gets its 414 with bytes left over.
    for (char byte : c.bytes) {
      if (dripped.Room() == 0) break;
      dripped.Add(std::string_view(&byte, 1));
    }
    EXPECT_STREQ(stateName(dripped.State()), c.state);
  }
}

// The Connection rows cover letter case, surrounding spaces and a list of options. The length
// "000" counts as no body, so the number decides and not the mere presence of the field.
TEST(HeadReaderTest, WhatTheHeadSays) {
  struct Case {
    const char* bytes;
    const char* method;
    const char* target;
    bool has_body;
    bool keep_alive;
  } cases[] = {
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/metrics?x=1", false, true},
      {"HEAD /healthz HTTP/1.1\r\nconnection:  Close \r\n\r\n", "HEAD", "/healthz", false, false},
      {"GET / HTTP/1.1\r\nConnection: te, close\r\n\r\n", "GET", "/", false, false},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", false, true},
      {"PUT / HTTP/1.1\r\nContent-Length: 000\r\n\r\n", "PUT", "/", false, true},
      {"PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "PUT", "/", true, true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeadReader reader;
    // Stops the test here on failure, since Head() means nothing in other states.
    ASSERT_EQ(reader.Add(c.bytes), HeadState::kComplete);
    EXPECT_EQ(reader.Head().method, c.method);
    EXPECT_EQ(reader.Head().target, c.target);
    EXPECT_EQ(reader.Head().has_body, c.has_body);
    EXPECT_EQ(reader.Head().keep_alive, c.keep_alive);
  }
}

TEST(HeadReaderTest, HeadsThatFollowEachOther) {
  HeadReader reader;
  EXPECT_FALSE(reader.Started());
  EXPECT_EQ(reader.Add("\r\n"), HeadState::kIncomplete);
  EXPECT_FALSE(reader.Started());
  // One Add brings two complete heads and the start of a third, as a pipelining client might send
  // them. Each target is checked before the following Next, which ends the life of the views.
  ASSERT_EQ(reader.Add("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c"),
            HeadState::kComplete);
  EXPECT_EQ(reader.Room(), 0u);
  EXPECT_EQ(reader.Head().target, "/a");
  ASSERT_EQ(reader.Next(), HeadState::kComplete);
  EXPECT_EQ(reader.Head().target, "/b");
  // The leftover "GET /c" already counts as a started head, and the Add below completes it.
  EXPECT_EQ(reader.Next(), HeadState::kIncomplete);
  EXPECT_TRUE(reader.Started());
  ASSERT_EQ(reader.Add(" HTTP/1.1\r\n\r\n"), HeadState::kComplete);
  EXPECT_EQ(reader.Head().target, "/c");
}

TEST(HeadReaderTest, HoldsNoMoreThanTheLimit) {
  HeadReader reader({.max_bytes = 100, .max_fields = 4});
  // One byte more than max_bytes, which is enough to tell a head that is too long from one that
  // just fits.
  EXPECT_EQ(reader.Room(), 101u);
  reader.Add(std::string(1000, 'a'));
  EXPECT_EQ(reader.State(), HeadState::kUriTooLong);
  EXPECT_EQ(reader.Room(), 0u);
}

}  // namespace
}  // namespace tarvel::metrics
