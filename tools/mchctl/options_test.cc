#include "tools/mchctl/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// Mixes both spellings, "--service=svc" and "--timeout 250ms", so both branches of TakeFlagValue
// run; the two words left over become method and json.
TEST(ParseOptions, FlagsMethodAndArgument) {
  auto parsed = mchctl::ParseOptions({"--addr", "10.1.2.3:9", "--service=svc", "--timeout", "250ms",
                                      "GetMchInfo", R"({"name":"acme"})"});
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  EXPECT_EQ(parsed.value.addr, "10.1.2.3:9");
  EXPECT_EQ(parsed.value.service, "svc");
  EXPECT_EQ(parsed.value.timeout, milliseconds(250));
  EXPECT_EQ(parsed.value.method, "GetMchInfo");
  EXPECT_EQ(parsed.value.json, R"({"name":"acme"})");
}

// A lone METHOD passes each check after the loop, so what is compared here are the initial values
// in Options.
TEST(ParseOptions, Defaults) {
  auto parsed = mchctl::ParseOptions({"ping"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value.addr, "");
  EXPECT_EQ(parsed.value.service, "merchant");
  EXPECT_EQ(parsed.value.timeout, milliseconds(5000));
  EXPECT_EQ(parsed.value.json, "{}");
}

TEST(ParseOptions, CallingByName) {
  auto parsed = mchctl::ParseOptions({"--registry", "127.0.0.1:8848", "--namespace", "dev",
                                      "--group=g", "--repeat", "100", "--concurrency", "8",
                                      "GetAppList", R"({"mchId":"acme"})"});
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  EXPECT_EQ(parsed.value.registry, "127.0.0.1:8848");
  EXPECT_EQ(parsed.value.namespace_id, "dev");
  EXPECT_EQ(parsed.value.group, "g");
  EXPECT_EQ(parsed.value.repeat, 100);
  EXPECT_EQ(parsed.value.concurrency, 8);
  EXPECT_EQ(parsed.value.method, "GetAppList");

  auto https = mchctl::ParseOptions(
      {"--registry", "https://nacos.test:8848", "--registry-ca", "ca.pem", "instances"});
  ASSERT_TRUE(https.ok()) << https.error.text();
  EXPECT_EQ(https.value.registry, "https://nacos.test:8848");
  EXPECT_EQ(https.value.registry_ca_file, "ca.pem");
}

TEST(ParseOptions, TlsFlagsTurnTlsOn) {
  auto plain = mchctl::ParseOptions({"ping"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value.tls.enabled);

  auto parsed = mchctl::ParseOptions({"--tls-ca", "ca.pem", "--tls-cert=me.pem", "--tls-key",
                                      "me.key", "--tls-server-name", "mchsrv.test", "ping"});
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  EXPECT_TRUE(parsed.value.tls.enabled);
  EXPECT_EQ(parsed.value.tls.ca_file, "ca.pem");
  EXPECT_EQ(parsed.value.tls.cert_file, "me.pem");
  EXPECT_EQ(parsed.value.tls.key_file, "me.key");
  EXPECT_EQ(parsed.value.tls.server_name, "mchsrv.test");

  // The server name alone is enough to turn TLS on, and it calls for neither a CA file nor a
  // certificate and key.
  auto by_name_only = mchctl::ParseOptions({"--tls-server-name", "mchsrv.test", "ping"});
  ASSERT_TRUE(by_name_only.ok());
  EXPECT_TRUE(by_name_only.value.tls.enabled);
  EXPECT_EQ(by_name_only.value.tls.ca_file, "");
}

TEST(ParseOptions, PasswordFileForLogin) {
  auto parsed = mchctl::ParseOptions({"--password-file", "-", "Login", R"({"userName":"alice"})"});
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  EXPECT_EQ(parsed.value.password_file, "-");
  EXPECT_EQ(parsed.value.method, "Login");
}

TEST(ParseOptions, Refusals) {
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"--addr"},
      {"--colour", "red", "ping"},
      {"--timeout", "soon", "ping"},
      {"GetMchInfo", "{}", "extra"},
      {"--repeat", "3", "ping"},
      {"--registry", "127.0.0.1:8848", "--repeat", "0", "ping"},
      {"--registry", "127.0.0.1:8848", "--concurrency", "2x", "ping"},
      {"--registry", "127.0.0.1:8848", "--addr", "10.1.2.3:9", "ping"},
      {"--tls-cert", "me.pem", "ping"},
      {"--tls-key", "me.key", "ping"},
      {"--tls-ca"},
      {"--password-file", "pw.txt", "GetMchInfo"},
      {"--password-file"},
      {"--registry-ca", "ca.pem", "ping"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(mchctl::ParseOptions(args).ok());
  }
}

TEST(ParseDuration, UnitsAndLimits) {
  struct Case {
    const char* text;
    int64_t millis;      // -1: refused
    const char* reason;  // part of the refusal's text
  };
  // The refusals follow the order of checks in ParseDuration. "1e400" does not fit a double and
  // fails in the number parser, while "1e300h" fits and fails at the range check. "-nan" is
  // reported as not finite rather than negative, and "infinityh" is refused before its unit "h" is
  // looked at. "ms" has no number in front of the unit.
  const Case kCases[] = {
      {"1500ms", 1500, ""},
      {"2s", 2000, ""},
      {"1.5s", 1500, ""},
      {"1m", 60000, ""},
      {"3", 3000, ""},
      {"2000us", 2, ""},
      {"24h", 86400000, ""},
      {"0s", -1, "between 1ms and 24h"},
      {"25h", -1, "between 1ms and 24h"},
      {"1e300h", -1, "between 1ms and 24h"},
      {"1e400", -1, "invalid duration"},
      {"-1s", -1, "must not be negative"},
      {"-0", -1, "must not be negative"},
      {"nan", -1, "not a finite number"},
      {"-nan", -1, "not a finite number"},
      {"nanms", -1, "not a finite number"},
      {"inf", -1, "not a finite number"},
      {"infinityh", -1, "not a finite number"},
      {"5d", -1, "unknown unit"},
      {"", -1, "invalid duration"},
      {"ms", -1, "invalid duration"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = mchctl::ParseDuration(c.text);
    // A negative millis marks a row that must be refused; reason is then looked for in the error
    // text, which tells the checks apart.
    if (c.millis < 0) {
      ASSERT_FALSE(parsed.ok()) << parsed.value.count();
      EXPECT_THAT(parsed.error.text(), ::testing::HasSubstr(c.reason));
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error.text();
      EXPECT_EQ(parsed.value.count(), c.millis);
    }
  }
}

// Help and version among the flags end the parse: "-h" is not taken for a METHOD, "--help"
// not for a flag that lacks its value, and what follows is not read. After METHOD they are
// arguments like any other.
TEST(ParseOptions, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    bool version;
  };
  // "--bogus" after "-h" would be an unknown flag if it were read, so that row shows that the
  // parse has ended. In the rows with --addr and --service the flag before takes its own value
  // first.
  const Case kCases[] = {
      {{"--help"}, true, false},
      {{"-h"}, true, false},
      {{"--version"}, false, true},
      {{"--help", "GetMchInfo"}, true, false},
      {{"--addr", "10.1.2.3:9", "--help"}, true, false},
      {{"--timeout=1s", "-h", "--bogus"}, true, false},
      {{"--service", "svc", "--version", "ping"}, false, true},
  };
  for (const Case& c : kCases) {
    // back() needs a row with at least one word.
    SCOPED_TRACE(c.args.back());
    auto parsed = mchctl::ParseOptions(c.args);
    ASSERT_TRUE(parsed.ok()) << parsed.error.text();
    EXPECT_EQ(parsed.value.help, c.help);
    EXPECT_EQ(parsed.value.version, c.version);
  }
  // Here "--help" is the second positional word and ends up as the JSON argument, so the parse
  // succeeds with help unset.
  auto plain = mchctl::ParseOptions({"GetMchInfo", "--help"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value.help);
}

}  // namespace
