/*
 * Tests the item stores, the dump file, the tree built from the namespaces, decoding into records,
 * and the YAML and JSON parsers beneath them. The dump tests work on real files in a directory of
 * their own and look at mode, content and leftovers as well as at the returned error. The tree and
 * parser tests compare whole trees, so an extra or missing entry fails them as surely as a wrong
 * value.
 */
#include "apollo/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "apollo/document.h"

namespace {

using base::Tree;
using testing::ElementsAre;
using testing::Pair;
using testing::UnorderedElementsAre;

// The process id in the directory name keeps test processes that run side by side apart. TearDown
// removes the whole directory, so each test starts without files.
class DumpTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("apollo_cache_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / ".app_default").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read() {
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST(CacheTest, Items) {
  apollo::cache store;
  EXPECT_EQ(store.get("a"), std::nullopt);
  store.set("a", "1");
  store.set("a", "2");
  // An empty value is an item like any other: get returns an empty text for it and none for an
  // absent key.
  store.set("b", "");
  EXPECT_EQ(store.get("a"), "2");
  EXPECT_EQ(store.get("b"), "");
  store.remove("b");
  store.remove("never");
  EXPECT_THAT(store.dump(), ElementsAre(Pair("a", "2")));
}

TEST(CacheTest, MustGetCacheCreatesOnce) {
  apollo::namespaceCache caches;
  apollo::CachePtr first = caches.mustGetCache("ns");
  first->set("k", "v");
  EXPECT_EQ(caches.mustGetCache("ns"), first);
  caches.drain();
  // The store made after drain is a new one; `first` still holds the old store with its item.
  EXPECT_EQ(caches.mustGetCache("ns")->get("k"), std::nullopt);
}

// The three escaped bytes form one valid UTF-8 character, so the dump must bring them back
// unchanged, as it must the line break and the quotes. A namespace without items has to survive as
// well.
TEST_F(DumpTest, RoundTripWithPrivateMode) {
  apollo::namespaceCache caches;
  caches.mustGetCache("server.yaml")->set("content", "name: \"x\"\npassword: p\n");
  caches.mustGetCache("application")->set("key", "line1\nline2 \xE4\xB8\xAD");
  caches.mustGetCache("empty");
  ASSERT_TRUE(caches.dump(path_).ok());

  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // One directory entry means that the temporary file was renamed and not left beside the dump.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  apollo::namespaceCache loaded;
  // This namespace is not in the file; the equal trees below show that load dropped it.
  loaded.mustGetCache("stale")->set("x", "y");
  ASSERT_TRUE(loaded.load(path_).ok());
  EXPECT_EQ(loaded.decodeTree(false), caches.decodeTree(false));
  EXPECT_THAT(loaded.mustGetCache("application")->dump(),
              ElementsAre(Pair("key", "line1\nline2 \xE4\xB8\xAD")));
  EXPECT_TRUE(loaded.mustGetCache("empty")->dump().empty());
}

// Renaming puts a new file in place of the old one, so neither the tail of the longer content nor
// the mode 0755 may survive. Writing into the existing file would have kept the mode.
TEST_F(DumpTest, ReplacesAnOldFileWhole) {
  std::ofstream(path_) << "old content that is much longer than the new dump will be";
  chmod(path_.c_str(), 0755);
  apollo::namespaceCache caches;
  caches.mustGetCache("a")->set("k", "v");
  ASSERT_TRUE(caches.dump(path_).ok());
  EXPECT_EQ(read(), R"({"a":{"k":"v"}})");
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DumpTest, FailedWriteKeepsThePreviousDump) {
  apollo::namespaceCache caches;
  caches.mustGetCache("a")->set("k", "v");
  ASSERT_TRUE(caches.dump(path_).ok());
  // A directory in the way of the rename makes the write fail after the temporary file.
  std::string blocked = (dir_ / "blocked").string();
  // A regular file cannot be renamed over a directory, so this dump gets as far as the rename. The
  // one into the missing directory already fails when the temporary file is created.
  std::filesystem::create_directories(std::filesystem::path(blocked) / "inside");
  EXPECT_FALSE(caches.dump(blocked).ok());
  EXPECT_FALSE(caches.dump((dir_ / "no_such_dir" / "dump").string()).ok());
  // The two entries are the first dump and `blocked`; a third would be a temporary file that the
  // failed write did not remove.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
  EXPECT_EQ(read(), R"({"a":{"k":"v"}})");
}

TEST_F(DumpTest, LoadFailuresLeaveTheCachesEmpty) {
  // In order: an empty file, JSON cut short, a top level that is a list, a namespace that is not
  // an object, and an item that is not a text.
  for (const char* text : {"", "{\"a\":{\"k\":", "[]", R"({"a":"v"})", R"({"a":{"k":1}})"}) {
    SCOPED_TRACE(text);
    std::ofstream(path_, std::ios::trunc) << text;
    apollo::namespaceCache caches;
    // This item must be gone after the failed load, which shows that the caches are emptied even
    // when nothing can replace their content.
    caches.mustGetCache("before")->set("k", "v");
    EXPECT_FALSE(caches.load(path_).ok());
    EXPECT_EQ(caches.decodeTree(false), Tree(Tree::Map{}));
  }
  apollo::namespaceCache caches;
  caches.mustGetCache("before");
  EXPECT_FALSE(caches.load((dir_ / "missing").string()).ok());
  EXPECT_EQ(caches.decodeTree(false), Tree(Tree::Map{}));
}

// The name alone decides how a namespace is read. The content of a.yaml.json is not valid JSON, so
// its entry shows that it was read as YAML. app.yml counts as a properties namespace and keeps its
// text under "content". bare adds an empty map, while missing.json and empty.yaml add nothing.
TEST(DecodeTreeTest, NamespacesByName) {
  apollo::namespaceCache caches;
  caches.mustGetCache("server.yaml")->set("content", "port: 1\n");
  caches.mustGetCache("a.yaml.json")->set("content", "k: yaml\n");
  caches.mustGetCache("b.json")->set("content", R"({"k":[1,"x"]})");
  caches.mustGetCache("app.yml")->set("content", "k: v");
  caches.mustGetCache("empty.yaml")->set("content", "");
  caches.mustGetCache("missing.json");
  caches.mustGetCache("broken.yaml")->set("content", "k: [unclosed");
  caches.mustGetCache("list.json")->set("content", "[1,2]");
  caches.mustGetCache("props")->set("k", "v");
  caches.mustGetCache("bare");

  Tree::Map expected{
      {"server.yaml", Tree::Map{{"port", 1}}},
      {"a.yaml.json", Tree::Map{{"k", "yaml"}}},
      {"b.json", Tree::Map{{"k", Tree::List{1, "x"}}}},
      {"app.yml", Tree::Map{{"content", "k: v"}}},
      {"props", Tree::Map{{"k", "v"}}},
      {"bare", Tree::Map{}},
  };
  base::Error unreadable;
  EXPECT_EQ(caches.decodeTree(false, &unreadable), Tree(expected));
  // The stores are walked in name order, so broken.yaml is reported before list.json whatever the
  // order of insertion.
  EXPECT_EQ(unreadable.text(),
            "namespace \"broken.yaml\" is not valid YAML: line 1, column 1: end of sequence "
            "flow not found; namespace \"list.json\" is not valid JSON: the top level is not a "
            "mapping");
  // Six entries remain, so the one-namespace flag changes nothing; the errors are dropped because
  // no place for them is given.
  EXPECT_EQ(caches.decodeTree(true), Tree(expected));
}

// With no entry at all the result is the empty map. empty.yaml has no content and adds no entry,
// so server.yaml is the only one and its content is returned without the name around it.
TEST(DecodeTreeTest, OneNamespaceMode) {
  apollo::namespaceCache caches;
  EXPECT_EQ(caches.decodeTree(true), Tree(Tree::Map{}));
  caches.mustGetCache("server.yaml")->set("content", "port: 1\n");
  caches.mustGetCache("empty.yaml");
  EXPECT_EQ(caches.decodeTree(true), Tree(Tree::Map{{"port", 1}}));
  EXPECT_EQ(caches.decodeTree(false), Tree(Tree::Map{{"server.yaml", Tree::Map{{"port", 1}}}}));
}

struct Section {
  int64_t Port = 0;
  std::string Name;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Port", &Section::Port, "yaml:rpc_port"),
                      base::Field("Name", &Section::Name, "yaml:name")};
  }
};
// The tag holds the namespace name, dot included, so the content of that namespace fills the
// nested record.
struct Root {
  std::optional<Section> Server;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Server", &Root::Server, "yaml:server.yaml")};
  }
};

TEST(DecodeTest, IntoARecord) {
  apollo::namespaceCache caches;
  Root untouched;
  // Decoding from empty caches succeeds and leaves the optional section unset: an absent namespace
  // is not an error.
  ASSERT_TRUE(caches.decode(&untouched, false, "yaml").ok());
  EXPECT_FALSE(untouched.Server.has_value());

  // NAME still fills the field tagged "name", since case is ignored, and the unknown key "extra"
  // is passed over.
  caches.mustGetCache("server.yaml")->set("content", "rpc_port: 8080\nNAME: mch\nextra: 1\n");
  Root root;
  ASSERT_TRUE(caches.decode(&root, false, "yaml").ok());
  ASSERT_TRUE(root.Server.has_value());
  EXPECT_EQ(root.Server->Port, 8080);
  EXPECT_EQ(root.Server->Name, "mch");

  // Quotes make the YAML scalar a text, and the decoder does not convert it to an integer. The
  // path in the error is the namespace name followed by the key.
  caches.mustGetCache("server.yaml")->set("content", "rpc_port: \"8080\"\n");
  Root quoted;
  EXPECT_THAT(caches.decode(&quoted, false, "yaml").text(),
              testing::HasSubstr("'server.yaml.rpc_port' expected integer, got string"));
  EXPECT_FALSE(caches.decode(static_cast<Root*>(nullptr), false, "yaml").ok());
}

// A document that does not parse is reported with the place of the fault, not as a document
// without sections; the namespaces that parse are still decoded.
TEST(DecodeTest, ADocumentThatDoesNotParseIsReported) {
  apollo::namespaceCache caches;
  caches.mustGetCache("server.yaml")->set("content", "name: mch\nrpc_port: [8080\nlog: x\n");
  caches.mustGetCache("other.yaml")->set("content", "port: 1\n");
  // A document of comments alone parses to an empty map, so it gets an entry and no error.
  caches.mustGetCache("comments.yaml")->set("content", "# nothing yet\n");
  Root root;
  EXPECT_THAT(caches.decode(&root, false, "yaml").text(),
              testing::StartsWith("namespace \"server.yaml\" is not valid YAML: line 3, column"));
  EXPECT_FALSE(root.Server.has_value());
  EXPECT_EQ(caches.decodeTree(false), Tree(Tree::Map{{"other.yaml", Tree::Map{{"port", 1}}},
                                                     {"comments.yaml", Tree::Map{}}}));
}

// Plain scalars get their type from how they are written, while quotes or the !!str tag keep them
// as text. 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 = 15. The value of `big` is 2^64 - 1, which does
// not fit a signed 64-bit integer and so must come back unsigned. `yes` stays a text.
TEST(DocumentTest, YAMLScalars) {
  base::Result<Tree> parsed = apollo::parseYAMLMap(R"(
i: 42
neg: -7
hex: 0x1F
oct: 0o17
big: 18446744073709551615
f: 1.5
e: 1e3
inf: -.inf
t: true
T: True
yes_is_text: yes
n: null
tilde: ~
empty:
quoted: "123"
single: 'true'
tagged: !!str 5
text: hello world
ver: 1.2.3
list: [1, a]
nested: {k: v}
)");
  Tree::Map expected{
      {"i", 42},
      {"neg", -7},
      {"hex", 31},
      {"oct", 15},
      {"big", uint64_t{18446744073709551615u}},
      {"f", 1.5},
      {"e", 1000.0},
      {"inf", -std::numeric_limits<double>::infinity()},
      {"t", true},
      {"T", true},
      {"yes_is_text", "yes"},
      {"n", nullptr},
      {"tilde", nullptr},
      {"empty", nullptr},
      {"quoted", "123"},
      {"single", "true"},
      {"tagged", "5"},
      {"text", "hello world"},
      {"ver", "1.2.3"},
      {"list", Tree::List{1, "a"}},
      {"nested", Tree::Map{{"k", "v"}}},
  };
  ASSERT_TRUE(parsed.ok()) << parsed.error.text();
  EXPECT_EQ(parsed.value, Tree(expected));
}

TEST(DocumentTest, YAMLMergeKeys) {
  // Anchors every case may merge.
  const std::string kBases = R"(
a: &a {k: from a, p: 1, db: {host: h, port: 1}}
b: &b {k: from b, q: 2}
n: &n 5
)";
  struct Case {
    const char* name;
    const char* x;                 // the mapping under the key x
    std::optional<Tree::Map> got;  // what x becomes; none: the document is refused
  };
  // The nested mapping of base `a`, which a merge has to copy with both of its keys.
  const Tree::Map db{{"host", "h"}, {"port", 1}};
  const Case kCases[] = {
      {"own keys win", "{<<: *a, k: own}", Tree::Map{{"k", "own"}, {"p", 1}, {"db", db}}},
      {"wherever the merge key stands", "{k: own, <<: *a}",
       Tree::Map{{"k", "own"}, {"p", 1}, {"db", db}}},
      {"earlier mappings of a list win", "{<<: [*b, *a]}",
       Tree::Map{{"k", "from b"}, {"q", 2}, {"p", 1}, {"db", db}}},
      {"nested mappings are taken whole", "{<<: *a, db: {port: 2}}",
       Tree::Map{{"k", "from a"}, {"p", 1}, {"db", Tree::Map{{"port", 2}}}}},
      {"a merge inside a merged mapping", "{<<: {<<: *b, q: 3}}",
       Tree::Map{{"k", "from b"}, {"q", 3}}},
      {"an empty list merges nothing", "{<<: [], k: own}", Tree::Map{{"k", "own"}}},
      {"a quoted key is an ordinary key", R"({"<<": {k: v}})",
       Tree::Map{{"<<", Tree::Map{{"k", "v"}}}}},
      {"a scalar", "{<<: *n}", std::nullopt},
      {"null", "{<<: ~}", std::nullopt},
      {"a list holding a scalar", "{<<: [*a, 1]}", std::nullopt},
      {"a list of lists", "{<<: [[*a]]}", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case is parsed together with the bases, because an alias can only refer to an anchor in
    // the same document.
    base::Result<Tree> parsed = apollo::parseYAMLMap(kBases + "x: " + c.x + "\n");
    if (!c.got) {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error.text();
    const Tree& doc = parsed.value;
    ASSERT_EQ(doc.kind(), Tree::Kind::kMap);
    auto x = doc.as_map().find("x");
    ASSERT_NE(x, doc.as_map().end());
    EXPECT_EQ(x->second, Tree(*c.got));
  }

  // At the top level too.
  base::Result<Tree> top =
      apollo::parseYAMLMap("base: &base {rpc_port: 8080}\n<<: *base\nname: mch\n");
  // The anchor's own key stays in the result, and its content appears a second time beside `name`.
  EXPECT_EQ(top.value,
            Tree(Tree::Map{
                {"base", Tree::Map{{"rpc_port", 8080}}}, {"rpc_port", 8080}, {"name", "mch"}}));
}

// Each document here must be refused with an error rather than exhaust the stack or memory.
TEST(DocumentTest, HostileDocumentsAreRefused) {
  std::string deep(10000, '[');
  EXPECT_FALSE(apollo::parseJSONMap("{\"k\":" + deep).ok());
  // The brackets are balanced and the JSON is well formed, so the nesting depth is the only ground
  // for refusing it.
  std::string deep_json = "{\"k\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_FALSE(apollo::parseJSONMap(deep_json).ok());
  // Each level lists the one before it ten times. `a` holds 10 scalars, `b` stands for 100, and
  // `h`, the eighth level, for 10^8, although the text itself is short.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; ++level) {
    char previous = static_cast<char>(level - 1);
    laughs += std::string(1, level) + ": &" + level + " [*" + previous + ", *" + previous + ", *" +
              previous + ", *" + previous + ", *" + previous + ", *" + previous + ", *" + previous +
              ", *" + previous + ", *" + previous + ", *" + previous + "]\n";
  }
  EXPECT_FALSE(apollo::parseYAMLMap(laughs).ok());
  EXPECT_FALSE(apollo::parseYAMLMap(deep).ok());
}

}  // namespace
