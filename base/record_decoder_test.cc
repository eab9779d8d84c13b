/*
 * Checks how base::Decode fills a record from a Tree, and how base::FieldKey picks a field's key
 * out of its tag text. Record and Section name their members through Fields(), and Record starts
 * from known defaults so that a kept value can be told from a written one. A table sends each
 * input through a fresh Record under the tag name "yaml" and compares the error text or the
 * resulting fields. Two further tests cover several errors in one call and a list that already
 * holds values.
 */
#include "base/record_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using base::Tree;
using testing::HasSubstr;

struct Section {
  std::string Url;
  int64_t Port = 0;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Url", &Section::Url, "yaml:url"),
        base::Field("Port", &Section::Port, "yaml:port"),
    };
  }
};

struct Record {
  bool Flag = false;
  // Not zero on purpose of the checks: rows whose input must leave the field alone expect 7, so a
  // decoder that wrote 0 would fail them.
  int64_t Count = 7;
  int32_t Small = 0;
  uint64_t Size = 0;
  double Ratio = 0;
  std::string Name = "keep";
  std::vector<std::string> Hosts;
  std::vector<Section> Backends;
  // Optional, so that a missing section (no value) differs from an empty map, which yields a
  // Section with its defaults.
  std::optional<Section> Uc;
  std::map<std::string, std::string> Labels;
  // Count has two tags, so under "yaml" the key "cnt" is just an unknown key. Name has no tag and
  // is found by its own name, with case ignored.
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Flag", &Record::Flag, "yaml:flag"),
        base::Field("Count", &Record::Count, "json:cnt yaml:count,omitempty"),
        base::Field("Small", &Record::Small, "yaml:small"),
        base::Field("Size", &Record::Size, "yaml:size"),
        base::Field("Ratio", &Record::Ratio, "yaml:ratio"),
        base::Field("Name", &Record::Name),
        base::Field("Hosts", &Record::Hosts, "yaml:hosts"),
        base::Field("Backends", &Record::Backends, "yaml:backends"),
        base::Field("Uc", &Record::Uc, "yaml:uc_cfg"),
        base::Field("Labels", &Record::Labels, "yaml:labels"),
    };
  }
};

// Decode expects a map at the root, so a lone value is wrapped under one key.
Tree doc(std::string key, Tree value) {
  return Tree(Tree::Map{{std::move(key), std::move(value)}});
}

TEST(FieldKeyTest, PicksTheKeyOfTheTagName) {
  // What follows the comma is not part of the key: "count,omitempty" gives "count".
  EXPECT_EQ(base::FieldKey("Count", "json:cnt yaml:count,omitempty", "yaml"), "count");
  EXPECT_EQ(base::FieldKey("Count", "json:cnt yaml:count,omitempty", "json"), "cnt");
  EXPECT_EQ(base::FieldKey("Count", "json:cnt", "config"), "Count");
  // The tag name must match as a whole; "yamlx" merely begins with "yaml", so the field's own name
  // is returned.
  EXPECT_EQ(base::FieldKey("Count", "yamlx:c", "yaml"), "Count");
  // An empty key counts as no key.
  EXPECT_EQ(base::FieldKey("Count", "yaml:", "yaml"), "Count");
}

TEST(RecordDecoderTest, TypeRulesAndKeyMatching) {
  struct Case {
    const char* name;
    Tree input;
    const char* error;  // a part of the expected error text, or nullptr for success
    // May be null; the rows that expect an error leave it so.
    std::function<void(const Record&)> check;
  };
  // Numbers are converted only when they fit. A fraction is cut toward zero, so -2.9 gives -2 and
  // not -3. 1 << 40 is refused for an int32, where a plain cast would keep the low 32 bits and
  // store 0.
  const Case kCases[] = {
      {"exact key", doc("count", 3), nullptr, [](const Record& r) { EXPECT_EQ(r.Count, 3); }},
      {"key in other case", doc("COUNT", 3), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Count, 3); }},
      {"exact key wins over folded key", Tree(Tree::Map{{"COUNT", 1}, {"Count", 2}, {"count", 3}}),
       nullptr, [](const Record& r) { EXPECT_EQ(r.Count, 3); }},
      {"untagged field by its own name", doc("name", "x"), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Name, "x"); }},
      {"key of another tag name is not used", doc("cnt", 3), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Count, 7); }},
      {"unknown keys ignored", doc("nothing", Tree::Map{{"deep", 1}}), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Count, 7); }},
      {"absent and null keep the field", doc("count", nullptr), nullptr,
       [](const Record& r) {
         // One input covers both cases: "count" is present but null, while the keys of Name and Uc
         // are absent.
         EXPECT_EQ(r.Count, 7);
         EXPECT_EQ(r.Name, "keep");
         EXPECT_FALSE(r.Uc.has_value());
       }},
      {"float cut for an integer", doc("count", -2.9), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Count, -2); }},
      {"unsigned into signed", doc("count", uint64_t{5}), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Count, 5); }},
      {"integer into float", doc("ratio", 2), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Ratio, 2.0); }},
      {"integer into unsigned", doc("size", 9), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Size, 9u); }},
      {"negative into unsigned", doc("size", -1), "'size' number out of range", nullptr},
      {"too big for int32", doc("small", int64_t{1} << 40), "'small' number out of range", nullptr},
      {"too big for int64", doc("count", 1e30), "'count' number out of range", nullptr},
      {"NaN for an integer", doc("count", std::nan("")), "out of range", nullptr},
      {"text for an integer", doc("count", "8080"), "'count' expected integer, got string",
       nullptr},
      {"text for a bool", doc("flag", "true"), "'flag' expected bool, got string", nullptr},
      {"bool for an integer", doc("count", true), "expected integer, got bool", nullptr},
      {"number for a text", doc("name", 1), "'name' expected string, got int", nullptr},
      {"bool for a text", doc("name", false), "expected string, got bool", nullptr},
      {"single value for a list", doc("hosts", "a"), "'hosts' expected list, got string", nullptr},
      {"list element by element", doc("hosts", Tree::List{"a", "b"}), nullptr,
       [](const Record& r) { EXPECT_THAT(r.Hosts, testing::ElementsAre("a", "b")); }},
      {"bad list element named by index", doc("hosts", Tree::List{"a", 2}),
       "'hosts[1]' expected string, got int", nullptr},
      {"list of records", doc("backends", Tree::List{Tree::Map{{"port", 1}}}), nullptr,
       [](const Record& r) {
         // ASSERT leaves the lambda here, before an empty list could be indexed; the table loop
         // still goes on.
         ASSERT_EQ(r.Backends.size(), 1u);
         EXPECT_EQ(r.Backends[0].Port, 1);
       }},
      {"section present", doc("uc_cfg", Tree::Map{{"url", "http://u"}}), nullptr,
       [](const Record& r) {
         ASSERT_TRUE(r.Uc.has_value());
         EXPECT_EQ(r.Uc->Url, "http://u");
       }},
      {"empty section present", doc("uc_cfg", Tree::Map{}), nullptr,
       [](const Record& r) { EXPECT_TRUE(r.Uc.has_value()); }},
      {"section from a text", doc("uc_cfg", "x"), "'uc_cfg' expected map, got string", nullptr},
      {"nested error path", doc("uc_cfg", Tree::Map{{"port", "80"}}),
       "'uc_cfg.port' expected integer", nullptr},
      {"map of texts", doc("labels", Tree::Map{{"a", "1"}}), nullptr,
       [](const Record& r) { EXPECT_EQ(r.Labels.at("a"), "1"); }},
      {"map of texts from numbers", doc("labels", Tree::Map{{"a", 1}}),
       "'labels.a' expected string", nullptr},
      {"root not a map", Tree(Tree::List{}), "expected map, got list", nullptr},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure message, as all rows share the same checks.
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no value leaks from one row into the next.
    Record record;
    base::Error err = base::Decode(c.input, "yaml", record);
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr(c.error));
    }
    if (c.check) c.check(record);
  }
}

TEST(RecordDecoderTest, OtherFieldsAreFilledDespiteErrors) {
  // "ratio" comes after "count" both in key order and in Fields(), so a decoder that stopped at
  // the first error would leave Ratio at 0.
  Tree input(Tree::Map{{"count", "x"}, {"flag", true}, {"name", 3}, {"ratio", 0.5}});
  Record record;
  base::Error err = base::Decode(input, "yaml", record);
  EXPECT_THAT(err.text(), HasSubstr("2 error(s) decoding"));
  EXPECT_THAT(err.text(), HasSubstr("'count'"));
  EXPECT_THAT(err.text(), HasSubstr("'name'"));
  EXPECT_TRUE(record.Flag);
  EXPECT_EQ(record.Ratio, 0.5);
}

TEST(RecordDecoderTest, ListIsReplacedNotAppended) {
  Record record;
  // Three old entries against one new: appending would leave four, and overwriting in place would
  // leave "old2" and "old3" behind.
  record.Hosts = {"old1", "old2", "old3"};
  ASSERT_TRUE(base::Decode(doc("hosts", Tree::List{"new"}), "yaml", record).ok());
  EXPECT_THAT(record.Hosts, testing::ElementsAre("new"));
}

}  // namespace
