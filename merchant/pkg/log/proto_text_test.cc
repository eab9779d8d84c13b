/*
 * Checks the compact text form on a message type built at run time from a schema written as text,
 * so no generated classes are needed. SetUp turns the schema into a descriptor and an empty
 * message; each case then fills that message with protobuf's own text parser and compares the
 * output of AppendCompactText exactly, trailing space included.
 */
#include "merchant/pkg/log/proto_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>

namespace merchant::log {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A proto3 schema with every kind of field the service's messages use.
constexpr char kSchema[] = R"pb(
  name: "t/sample.proto"
  package: "t"
  syntax: "proto3"
  enum_type {
    name: "Kind"
    value { name: "ALL" number: 0 }
    value { name: "APP" number: 1 }
  }
  message_type {
    name: "Item"
    field { name: "app" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "name" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
  }
  message_type {
    name: "Sample"
    field { name: "user_name" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "count" number: 2 type: TYPE_INT32 label: LABEL_OPTIONAL }
    field { name: "ok" number: 3 type: TYPE_BOOL label: LABEL_OPTIONAL }
    field { name: "kind" number: 4 type: TYPE_ENUM type_name: ".t.Kind" label: LABEL_OPTIONAL }
    field { name: "item" number: 5 type: TYPE_MESSAGE type_name: ".t.Item" label: LABEL_OPTIONAL }
    field { name: "items" number: 6 type: TYPE_MESSAGE type_name: ".t.Item" label: LABEL_REPEATED }
    field { name: "big" number: 7 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "raw" number: 8 type: TYPE_BYTES label: LABEL_OPTIONAL }
  }
)pb";

// The members depend on each other in the order they are declared: the message needs the factory
// that made its type, and the factory needs the pool. Destruction runs in reverse, so the message
// goes first; reordering them would break that.
class CompactTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kSchema, &file));
    // BuildFile returns null for a schema it cannot accept, which stops the setup before the
    // lookup below.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    const Descriptor* sample = pool_.FindMessageTypeByName("t.Sample");
    // The prototype stays with the factory; New gives a separate message that the test owns.
    message_.reset(factory_.GetPrototype(sample)->New());
  }

  // Fills the message from its text format, the runtime's own parser.
  void Fill(const std::string& text) {
    message_->Clear();
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message_.get())) << text;
  }

  // Starts from an empty string each time, because AppendCompactText adds to what is already
  // there.
  std::string Compact() {
    std::string out;
    AppendCompactText(out, *message_);
    return out;
  }

  DescriptorPool pool_;
  DynamicMessageFactory factory_{&pool_};
  std::unique_ptr<Message> message_;
};

// One message serves all cases, and Fill replaces its content, so no field carries over from the
// case before.
TEST_F(CompactTextTest, WritesSetFieldsInFieldNumberOrder) {
  struct Case {
    const char* name;
    std::string fill;
    std::string want;
  };
  // The strings are raw, so their backslashes reach the text parser, which turns \303\251 into the
  // two bytes 0xC3 and 0xA9; the output has to escape them again. In the ordering case the input
  // starts with big, field 7, yet user_name, field 1, comes out first.
  const Case kCases[] = {
      {"empty", "", ""},
      {"zero values are not written", R"(user_name: "" count: 0 ok: false kind: ALL)", ""},
      {"one text", R"(user_name: "ann")", R"(user_name:"ann" )"},
      {"field-number order", R"(big: -5 ok: true user_name: "x" count: 3)",
       R"(user_name:"x" count:3 ok:true big:-5 )"},
      {"enum by name", "kind: APP", "kind:APP "},
      {"nested message", R"(item { app: "a1" name: "n" })", R"(item:<app:"a1" name:"n" > )"},
      {"empty nested message", "item {}", "item:<> "},
      {"repeated elements each on their own", R"(items { app: "a" } items { name: "b" })",
       R"(items:<app:"a" > items:<name:"b" > )"},
      {"escapes", R"(user_name: "q\"b\\s\n\r\t.")", R"(user_name:"q\"b\\s\n\r\t." )"},
      {"non-ascii as three-digit octal", R"(user_name: "caf\303\251\001")",
       R"(user_name:"caf\303\251\001" )"},
      {"bytes like texts", R"(raw: "\377\000a")", R"(raw:"\377\000a" )"},
  };
  for (const Case& c : kCases) {
    // Names the case in a failure message, as all of them share the same check.
    SCOPED_TRACE(c.name);
    Fill(c.fill);
    EXPECT_EQ(Compact(), c.want);
  }
}

// Kind names only 0 and 1. A proto3 enumeration is open, so reflection stores 7 as it is, and the
// missing name leads to the decimal form.
TEST_F(CompactTextTest, EnumNumberWithoutNameInDecimal) {
  const Reflection& reflection = *message_->GetReflection();
  reflection.SetEnumValue(message_.get(), message_->GetDescriptor()->FindFieldByName("kind"), 7);
  EXPECT_EQ(Compact(), "kind:7 ");
}

}  // namespace
}  // namespace merchant::log
