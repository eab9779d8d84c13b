/*
 * Tests how a table of member functions is turned into callable methods, and how services are
 * registered and looked up by name. The first tests hand the table of one deliberately mixed class
 * to suitableMethods and compare both the names that survive and the captured log text. The
 * registration tests go through a real server named svc and check error text and log output
 * separately. The last test drives a ServiceMap through insert, lookup and clear, in an order
 * where the state left by one step is what the next one checks.
 */
#include "tarvel/service.h"

#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <tuple>

#include "tarvel/server/server.h"
#include "tarvel/test_log_capture.h"

namespace tarvel {
namespace {

using google::protobuf::Empty;
using google::protobuf::StringValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One method per test of the calling convention, plus two that pass.
class Mixed {
 public:
  base::Error Echo(const Context&, const StringValue& arg, StringValue* reply) const {
    reply->set_value(arg.value());
    return {};
  }
  // Accepted too, although the argument comes by value and the reply is an Empty reference; this
  // is the entry expected to have IsDummyReply set.
  base::Error Nothing(const Context&, StringValue, Empty&) const { return {}; }
  // Reported as 3 input parameters, not 2: the count includes the object the method is called on,
  // so the accepted shape counts as four.
  base::Error TwoInputs(const Context&, const StringValue&) const { return {}; }
  // The parameter count is right here, so the type of the first parameter is what refuses it.
  base::Error NoContext(int, const StringValue&, StringValue*) const { return {}; }
  base::Error NotExportedArg(const Context&, int, StringValue*) const { return {}; }
  // StringValue would do as a reply type, but a reply written to a copy could not reach the
  // caller.
  base::Error ReplyByValue(const Context&, const StringValue&, StringValue) const { return {}; }
  // Passes as a pointer, unlike ReplyByValue, and is refused for the type it points to.
  base::Error ReplyNotExported(const Context&, const StringValue&, int*) const { return {}; }
  void NoOutput(const Context&, const StringValue&, StringValue*) const {}
  // A tuple counts as one output per element, so this has two even though the last is a
  // base::Error.
  std::tuple<int, base::Error> TwoOutputs(const Context&, const StringValue&, StringValue*) const {
    return {};
  }
  int WrongOutput(const Context&, const StringValue&, StringValue*) const { return 0; }
};

// WrongOutput stands first here but sorts last by name, so a result in table order would fail the
// name-order test.
std::vector<MethodEntry> mixedTable() {
  return MakeReceiver(std::make_shared<const Mixed>(),
                      {
                          {"WrongOutput", &Mixed::WrongOutput},
                          {"Echo", &Mixed::Echo},
                          {"Nothing", &Mixed::Nothing},
                          {"TwoInputs", &Mixed::TwoInputs},
                          {"NoContext", &Mixed::NoContext},
                          {"NotExportedArg", &Mixed::NotExportedArg},
                          {"ReplyByValue", &Mixed::ReplyByValue},
                          {"ReplyNotExported", &Mixed::ReplyNotExported},
                          {"NoOutput", &Mixed::NoOutput},
                          {"TwoOutputs", &Mixed::TwoOutputs},
                      })
      .methods;
}

// The log lines without their date-and-time prefix and tag.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // For a last line without a newline, end is npos; the length end - start is then huge and
    // substr cuts it to what is left.
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    size_t tag = line.find("[ERROR] ");
    // 8 is the length of "[ERROR] ", so the message starts right after the tag.
    lines.push_back(tag == std::string::npos ? line : line.substr(tag + 8));
    // Without this break, npos + 1 would wrap to 0 and the loop would start over from the
    // beginning of the text.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(SuitableMethodsTest, EachFailedTestLogsItsLineInNameOrder) {
  std::map<std::string, methodType, std::less<>> table;
  std::string log;
  {
    LogCapture capture;
    table = suitableMethods(mixedTable(), false, true);
    log = capture.Text();
  }
  std::vector<std::string> names;
  // The map iterates in key order, so the names come out sorted whatever the order of the table.
  for (const auto& [name, method] : table) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("Echo", "Nothing"));
  EXPECT_FALSE(table.at("Echo").IsDummyReply);
  EXPECT_TRUE(table.at("Nothing").IsDummyReply);

  // ElementsAre fixes both number and order: eight refused methods, one line each, sorted by name,
  // and no line for Echo or Nothing.
  EXPECT_THAT(
      logLines(log),
      ElementsAre(
          "tarvel.suitableMethods: method NoContext must use context.Context as the first "
          "parameter",
          "tarvel.suitableMethods: method \"NoOutput\" has 0 output parameters; needs exactly one",
          "tarvel.suitableMethods: argument type of method \"NotExportedArg\" is not exported: "
          "\"int\"",
          "tarvel.suitableMethods: reply type of method \"ReplyByValue\" is not a pointer: "
          "\"google::protobuf::StringValue\"",
          "tarvel.suitableMethods: reply type of method \"ReplyNotExported\" is not exported: "
          "\"int*\"",
          "tarvel.suitableMethods: method \"TwoInputs\" has 3 input parameters; needs exactly four",
          "tarvel.suitableMethods: method \"TwoOutputs\" has 2 output parameters; needs exactly "
          "one",
          "tarvel.suitableMethods: return type of method \"WrongOutput\" is \"int\", must be "
          "error"));
}

// The same table with the last argument false keeps the same two methods but must write nothing at
// all.
TEST(SuitableMethodsTest, SilentWithoutReport) {
  LogCapture capture;
  EXPECT_EQ(suitableMethods(mixedTable(), false, false).size(), 2u);
  EXPECT_EQ(capture.Text(), "");
}

class Mutating {
 public:
  base::Error Set(const Context&, const StringValue& arg, StringValue*) {
    last_ = arg.value();
    return {};
  }

 private:
  std::string last_;
};

// Its one method has the wrong shape whether or not the object is const, so the pointer hint would
// not help.
class OnlyTwoInputs {
 public:
  base::Error Login(const Context&, const StringValue&) const { return {}; }
};

// ASSERT macros work only in functions returning void, so a failure here is recorded and the value
// is returned regardless.
ServerPtr newServer() {
  base::Result<ServerPtr> server = NewServer("svc");
  EXPECT_TRUE(server.ok()) << server.error.text();
  return server.value;
}

// The order matters: the two refused registrations must leave the server without a service, so
// that the third succeeds and the fourth finds the name taken.
TEST(RegisterTest, ErrorsOfRegistration) {
  ServerPtr server = newServer();
  {
    // Methods that need a modifiable object, given by value: the error carries the hint, and
    // the second pass over the reference form logs nothing.
    LogCapture capture;
    base::Error err = server->Register(
        MakeReceiver(std::make_shared<const Mutating>(), {{"Set", &Mutating::Set}}), {});
    EXPECT_EQ(err.text(),
              "tarvel.server.Register: type svc has no exported methods of suitable type (hint: "
              "pass a pointer to value of that type)");
    EXPECT_EQ(capture.Text(), "");
  }
  {
    LogCapture capture;
    base::Error err = server->Register(
        MakeReceiver(std::make_shared<const OnlyTwoInputs>(), {{"Login", &OnlyTwoInputs::Login}}),
        {});
    EXPECT_EQ(err.text(),
              "tarvel.server.Register: type svc has no exported methods of suitable type");
    EXPECT_THAT(capture.Text(), HasSubstr("method \"Login\" has 3 input parameters"));
  }

  // The same class and table as the first attempt, now with a non-const object, so Set can be
  // called.
  EXPECT_TRUE(
      server->Register(MakeReceiver(std::make_shared<Mutating>(), {{"Set", &Mutating::Set}}), {})
          .ok());
  // A different class still collides, because the name svc comes from the server and not from the
  // registered type.
  base::Error again =
      server->Register(MakeReceiver(std::make_shared<const Mixed>(), {{"Echo", &Mixed::Echo}}), {});
  EXPECT_EQ(again.text(), "tarvel.server.Register: service already defined: svc");
}

TEST(RegisterTest, NoLogLinesForAFittingTable) {
  LogCapture capture;
  ServerPtr server = newServer();
  EXPECT_TRUE(server
                  ->Register(MakeReceiver(std::make_shared<const Mixed>(),
                                          {{"Echo", &Mixed::Echo}, {"Nothing", &Mixed::Nothing}}),
                             {{"ignored", "metadata"}})
                  .ok());
  // Other log lines are tolerated; the refusal lines all begin with "tarvel.", so none of them may
  // appear.
  EXPECT_THAT(capture.Text(), Not(HasSubstr("tarvel.")));
}

std::shared_ptr<const service> mixedService(const std::string& name) {
  base::Result<std::shared_ptr<const service>> svc =
      newService(name, MakeReceiver(std::make_shared<const Mixed>(), {{"Echo", &Mixed::Echo}}));
  EXPECT_TRUE(svc.ok()) << svc.error.text();
  return svc.value;
}

// Every lookup below repeats the one before it on this thread, so each checks that a change of
// the map, or another map, is never answered from the remembered lookup.
TEST(ServiceMapTest, RepeatedLookupsFollowInsertClearAndTheMapAsked) {
  ServiceMap map;
  // A miss first, so that a remembered "not found" would show up in the same lookup after the
  // insert.
  EXPECT_EQ(map.Find("a", "Echo").svc, nullptr);
  ASSERT_TRUE(map.Insert(mixedService("a")));
  ServiceMap::Found found = map.Find("a", "Echo");
  ASSERT_NE(found.svc, nullptr);
  EXPECT_EQ(found.svc->name, "a");
  ASSERT_NE(found.method, nullptr);
  EXPECT_EQ(found.method->method.name, "Echo");
  // An unknown method of a known service still returns the service, which lets a caller tell the
  // two failures apart.
  EXPECT_EQ(map.Find("a", "Missing").method, nullptr);
  EXPECT_NE(map.Find("a", "Missing").svc, nullptr);

  ServiceMap other;
  // The same key that the first map has just answered, asked of an empty map.
  EXPECT_EQ(other.Find("a", "Echo").svc, nullptr);
  EXPECT_NE(map.Find("a", "Echo").method, nullptr);

  const service* before_clear = map.Find("a", "Echo").svc;
  map.Clear();
  EXPECT_EQ(map.Find("a", "Echo").svc, nullptr);
  // A record found before Clear stays readable while the map lives.
  EXPECT_EQ(before_clear->name, "a");
  // Clear has freed the name, so inserting a second, newly built service "a" must succeed.
  ASSERT_TRUE(map.Insert(mixedService("a")));
  EXPECT_NE(map.Find("a", "Echo").method, nullptr);
}

}  // namespace
}  // namespace tarvel
