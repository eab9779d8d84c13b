#include "apollo/conf.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apollo/common.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Must list every variable that NewConfWithENV reads; one left out could leak in from the shell or
// from an earlier test.
const char* const kVariables[] = {"apollo_appid",      "apollo_ip",      "apollo_cluster",
                                  "apollo_namespaces", "apollo_tagname", "apollo_onenamespacemode",
                                  "apollo_ca_file"};

class ConfTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
    dir_ =
        std::filesystem::temp_directory_path() / ("apollo_conf_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    // A test may have moved into dir_, so the process leaves it before it is removed.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(dir_);
  }
  std::string writeFile(const std::string& text) {
    // The name lookupConf looks for in the working directory. Each call overwrites the file of the
    // previous one.
    std::string path = (dir_ / "apollo.json").string();
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is used.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfTest, EnvironmentNeedsAppIdAndIp) {
  setenv("apollo_appid", "app", 1);
  EXPECT_EQ(apollo::NewConfWithENV().error.text(), "environment variable not set");
  unsetenv("apollo_appid");
  setenv("apollo_ip", "127.0.0.1:8080", 1);
  EXPECT_EQ(apollo::NewConfWithENV().error.text(), "environment variable not set");
}

TEST_F(ConfTest, EnvironmentValues) {
  setenv("apollo_appid", "app", 1);
  setenv("apollo_ip", "127.0.0.1:8080", 1);
  auto conf = apollo::NewConfWithENV();
  ASSERT_TRUE(conf.ok()) << conf.error.text();
  EXPECT_EQ(conf.value->Cluster, "default");
  // An unset variable reads as empty text, which splits into one empty name and not into an empty
  // list.
  EXPECT_THAT(conf.value->NameSpaceNames, ElementsAre(""));
  EXPECT_FALSE(conf.value->OneNamespaceMode);
  EXPECT_FALSE(conf.value->EnableLocalCache);

  setenv("apollo_cluster", "c1", 1);
  setenv("apollo_namespaces", "a,, b,", 1);
  setenv("apollo_tagname", "yaml", 1);
  conf = apollo::NewConfWithENV();
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(conf.value->Cluster, "c1");
  // Four pieces from three commas: empty ones are kept and the blank before "b" is not trimmed.
  EXPECT_THAT(conf.value->NameSpaceNames, ElementsAre("a", "", " b", ""));
  EXPECT_EQ(conf.value->TagName, "yaml");

  // Only the exact texts "1" and "yes" switch the mode on; letter case matters.
  const struct {
    const char* value;
    bool one;
  } kModes[] = {{"1", true}, {"yes", true}, {"Yes", false}, {"true", false}, {"", false}};
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.value);
    setenv("apollo_onenamespacemode", mode.value, 1);
    EXPECT_EQ(apollo::NewConfWithENV().value->OneNamespaceMode, mode.one);
  }
}

TEST_F(ConfTest, FileValuesWithoutDefaults) {
  // "APPID" shows that keys match in any letter case, and the text after the closing brace would
  // be a syntax error if it were read.
  auto conf = apollo::NewConf(writeFile(
      R"({"APPID":"app","ip":"h:1","namespaceNames":["server.yaml"],"oneNamespaceMode":true,
          "enable_local_cache":true,"unknown":{"x":1}} trailing text is not read)"));
  ASSERT_TRUE(conf.ok()) << conf.error.text();
  EXPECT_EQ(conf.value->AppID, "app");
  EXPECT_EQ(conf.value->IP, "h:1");
  EXPECT_EQ(conf.value->Cluster, "");
  EXPECT_EQ(conf.value->TagName, "");
  EXPECT_THAT(conf.value->NameSpaceNames, ElementsAre("server.yaml"));
  EXPECT_TRUE(conf.value->OneNamespaceMode);
  EXPECT_TRUE(conf.value->EnableLocalCache);
  // The cluster has no default here, so its path segment is empty and two slashes meet. The first
  // 25 characters end at the namespace; the rest depends on the host's address.
  EXPECT_EQ(apollo::configURL(*conf.value, "n", "k").substr(0, 25), "http://h:1/configs/app//n");
}

TEST_F(ConfTest, FileErrors) {
  testing::internal::CaptureStdout();
  auto missing = apollo::NewConf((dir_ / "missing.json").string());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("err: "));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.value, nullptr);

  testing::internal::CaptureStdout();
  // A single string where a list is expected. The error names the key, and nothing is printed
  // because only a failed open writes to standard output.
  auto wrong_type = apollo::NewConf(writeFile(R"({"namespaceNames":"server.yaml"})"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(wrong_type.error.text(), HasSubstr("namespaceNames"));
  EXPECT_FALSE(apollo::NewConf(writeFile("{not json")).ok());
}

TEST_F(ConfTest, LookupPrefersTheEnvironmentAndNeverMerges) {
  writeFile(R"({"appId":"file","ip":"f:1","enable_local_cache":true})");
  std::filesystem::current_path(dir_);
  auto from_file = apollo::lookupConf();
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file.value->AppID, "file");

  setenv("apollo_appid", "env", 1);
  setenv("apollo_ip", "e:1", 1);
  auto from_env = apollo::lookupConf();
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env.value->AppID, "env");
  // The file in the working directory sets this to true, so false proves that nothing was taken
  // from it.
  EXPECT_FALSE(from_env.value->EnableLocalCache);

  // The environment is incomplete again and the file is gone, so both sources fail and the file's
  // error is the one returned.
  unsetenv("apollo_ip");
  std::filesystem::remove(dir_ / "apollo.json");
  // Only keeps the message about the missing file out of the test's output.
  testing::internal::CaptureStdout();
  auto neither = apollo::lookupConf();
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(neither.error.text(), HasSubstr("apollo.json"));
}

TEST(EndpointTest, Escaping) {
  apollo::Conf conf;
  conf.AppID = "a b";
  conf.Cluster = "default";
  conf.IP = "127.0.0.1:8080";
  EXPECT_EQ(
      apollo::notificationURL(conf, R"([{"namespaceName":"server.yaml","notificationId":-1}])"),
      "http://127.0.0.1:8080/notifications/v2?appId=a+b&cluster=default&notifications="
      "%5B%7B%22namespaceName%22%3A%22server.yaml%22%2C%22notificationId%22%3A-1%7D%5D");
  // The release key is the centre's text: escaped like every other query value, so that no
  // key can end the query, cut it short or add a parameter.
  constexpr std::pair<const char*, const char*> kReleaseKeys[] = {
      {"20170430092936-dee2d58e74515ff3", "20170430092936-dee2d58e74515ff3"},
      {"k+1/2", "k%2B1%2F2"},
      {"a b", "a+b"},
      {"x\r\nHost: evil", "x%0D%0AHost%3A+evil"},
      {"x#y", "x%23y"},
      {"k&ip=6.6.6.6", "k%26ip%3D6.6.6.6"},
      {"", ""},
  };
  for (const auto& [key, escaped] : kReleaseKeys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(apollo::configURL(conf, "x/y", key),
              std::string("http://127.0.0.1:8080/configs/a+b/default/x%2Fy?releaseKey=") + escaped +
                  "&ip=" + apollo::getLocalIP());
  }
}

TEST(EndpointTest, AnAddressMayCarryItsScheme) {
  apollo::Conf conf;
  for (auto [ip, base] : {std::pair{"h:1", "http://h:1"}, {"http://h:1", "http://h:1"},
                          {"https://config.example:8443", "https://config.example:8443"}}) {
    conf.IP = ip;
    EXPECT_EQ(apollo::baseURL(conf), base);
    // 17 is the length of "/notifications/v2", so the comparison stops before the query.
    EXPECT_EQ(apollo::notificationURL(conf, "[]").substr(0, std::string(base).size() + 17),
              std::string(base) + "/notifications/v2");
  }
}

TEST_F(ConfTest, CaFileFromFileAndEnvironment) {
  // The certificate path need not exist: reading the settings only stores the text.
  std::ofstream(dir_ / "tls.json") << R"({"appId":"app","ip":"https://h:1","ca_file":"/etc/ca.pem"})";
  auto conf = apollo::NewConf((dir_ / "tls.json").string());
  ASSERT_TRUE(conf.ok()) << conf.error.text();
  EXPECT_EQ(conf.value->CAFile, "/etc/ca.pem");
  setenv("apollo_appid", "app", 1);
  setenv("apollo_ip", "https://h:1", 1);
  setenv("apollo_ca_file", "/etc/other.pem", 1);
  EXPECT_EQ(apollo::NewConfWithENV().value->CAFile, "/etc/other.pem");
}

TEST(LocalAddressTest, ToIP4) {
  auto v4 = [](const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return in;
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    return in6;
  };
  sockaddr_in mask4 = v4("255.255.255.0");
  sockaddr_in lan = v4("10.1.2.3"), loop = v4("127.0.0.1");
  sockaddr_in6 loop6 = v6("::1"), global6 = v6("2001:db8::1"), mapped = v6("::ffff:10.9.8.7");
  // Stands for an interface entry that carries no IP address at all.
  sockaddr packet{};
  packet.sa_family = AF_PACKET;
  auto entry = [&](void* addr, bool with_mask) {
    ifaddrs ifa{};
    ifa.ifa_addr = static_cast<sockaddr*>(addr);
    // toIP4 only asks whether a mask is present, so one IPv4 mask serves the IPv6 entries too.
    ifa.ifa_netmask = with_mask ? reinterpret_cast<sockaddr*>(&mask4) : nullptr;
    return ifa;
  };
  using IP = std::array<uint8_t, 4>;
  EXPECT_EQ(apollo::toIP4(entry(&lan, true)), (IP{10, 1, 2, 3}));
  EXPECT_EQ(apollo::toIP4(entry(&mapped, true)), (IP{10, 9, 8, 7}));
  EXPECT_EQ(apollo::toIP4(entry(&lan, false)), std::nullopt);
  EXPECT_EQ(apollo::toIP4(entry(&loop, true)), std::nullopt);
  EXPECT_EQ(apollo::toIP4(entry(&loop6, true)), std::nullopt);
  // An ordinary IPv6 address has no IPv4 form and is passed over, even though it is not a loopback
  // address.
  EXPECT_EQ(apollo::toIP4(entry(&global6, true)), std::nullopt);
  EXPECT_EQ(apollo::toIP4(entry(&packet, true)), std::nullopt);
  EXPECT_EQ(apollo::toIP4(entry(nullptr, true)), std::nullopt);
}

// Runs this test again inside a private network namespace set up by `setup`; the copy checks
// that getLocalIP gives `expected`.
void expectLocalIPInNamespace(const std::string& setup, const std::string& expected) {
  // Resolved here because inside the command /proc/self/exe would point to whichever program reads
  // it.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The -n option gives the copy a network of its own and -r makes it root there, which the ip
  // commands need. The steps are joined with && and the test replaces the shell by exec, so a
  // failed setup or a failed check both end in a non-zero status.
  std::string command = "unshare -rn sh -c '" + setup + " && APOLLO_EXPECTED_LOCAL_IP=" + expected +
                        " exec \"" + self +
                        "\" --gtest_filter=LocalAddressTest.InPrivateNetworkNamespaces' "
                        ">/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(LocalAddressTest, InPrivateNetworkNamespaces) {
  // Set only for the copy, which makes its one check and returns; without this branch each copy
  // would start further copies. "none" stands for an empty result.
  if (const char* expected = std::getenv("APOLLO_EXPECTED_LOCAL_IP")) {
    EXPECT_EQ(apollo::getLocalIP(), std::string(expected) == "none" ? "" : expected);
    return;
  }
  // Some systems forbid creating such namespaces, so a harmless trial decides whether the test can
  // run.
  if (std::system("unshare -rn true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private network namespaces here";
  }
  // The only interface that is up is the loopback one, whose address is skipped, so the result is
  // empty.
  expectLocalIPInNamespace("ip link set lo up", "none");
  // Adds a virtual pair and gives one end an address. The loopback interface is up as well, so the
  // result also shows that it is passed over.
  expectLocalIPInNamespace(
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 10.1.2.3/24 dev v0 && ip link set v0 up",
      "10.1.2.3");
}

}  // namespace
