// docs/configuration.md against the code's schema: every key the record decoders read, with its
// type, has a row in the page, and every row names a key the code reads.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "apollo/conf.h"
#include "base/record_decoder.h"
#include "base/tree.h"
#include "merchant/config/entity.h"

namespace {

namespace traits = base::decoder_internal;

constexpr char kPage[] = "docs/configuration.md";
// readPage keys its tables by the whole heading line, so this text must match the page's line
// character for character, backquotes included.
constexpr char kServerHeading[] = "## Namespace `server.yaml`";
constexpr char kApolloHeading[] = "## Settings file `apollo.json`";
// Compared whole and case-sensitively with the trimmed "applies" cell.
const std::set<std::string> kApplies = {"live", "next start", "not used"};

// One key of the schema: its dotted path below the document's root, the type the page names
// and the record field that holds it.
struct SchemaKey {
  std::string type;
  std::string field;
};
using Schema = std::map<std::string, SchemaKey>;

// The type a section's std::optional holds; any other type as it is.
template <typename T>
struct Unwrapped {
  using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// Maps a C++ field type to the wording of the page's type column. The branches are tried in order,
// and bool has to come before the integral branch because std::is_integral_v<bool> is true.
template <typename T>
std::string typeName() {
  // An optional field is documented as the type it holds; the page's type says nothing about the
  // key being optional.
  if constexpr (traits::IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, base::Tree>) {
    return "any value";
  } else if constexpr (traits::IsVector<T>::value) {
    // The element's name is built by the same function and gets a plain "s": a
    // std::vector<std::string> gives "list of texts", a vector of records "list of sections".
    return "list of " + typeName<typename T::value_type>() + "s";
  } else if constexpr (traits::IsTextMap<T>::value) {
    return "map of " + typeName<typename T::mapped_type>() + "s";
  } else {
    // A field type with no wording above stops the build here instead of reaching the page
    // comparison under a wrong name.
    static_assert(base::DecodableRecord<T>);
    return "section";
  }
}

// Adds each field of Record to `out` and descends into nested records, carrying the dotted path
// along as `prefix`. `tag_name` picks which of a field's tags supplies its key, so one walk serves
// both the yaml and the json schema.
template <typename Record>
void collect(const std::string& prefix, std::string_view tag_name, Schema& out) {
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& declared) {
          using Member = std::remove_cvref_t<decltype(std::declval<Record&>().*(declared.member))>;
          // The key is copied into a string of its own because the path is built from it by
          // concatenation.
          const std::string key(base::FieldKey(declared.name, declared.tags, tag_name));
          // At the root the prefix is empty and the key stands alone; below a section "a", the key
          // "b" becomes "a.b".
          const std::string path = prefix.empty() ? key : prefix + "." + key;
          // A nested record gets an entry of its own, typed "section", besides the entries of its
          // fields, so the page needs a row for both.
          out[path] = SchemaKey{typeName<Member>(), std::string(declared.name)};
          using Inner = typename Unwrapped<Member>::type;
          // Unwrapped opens std::optional only, so an optional section is walked like a plain one,
          // while a list or map of records is tested as the container it is.
          if constexpr (base::DecodableRecord<Inner>) collect<Inner>(path, tag_name, out);
        };
        (one(field), ...);
      },
      Record::Fields());
}

// A row of the page's tables: | `key` | type | default | applies | meaning |
struct Row {
  // The default cell has no member here: readPage requires the cell to exist, but its text is not
  // compared with the code.
  std::string type;
  std::string applies;
  std::string meaning;
};

// Strips spaces only; tabs and other white space stay part of the text.
std::string trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(' ');
  // Text of nothing but spaces has to end here, since substr with npos as its start would throw.
  if (begin == std::string_view::npos) return "";
  // For " text " the first kept character is at 1 and the last at 4, so the length is 4 - 1 + 1 =
  // 4.
  return std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
}

// The rows of each "## " heading's table.
std::map<std::string, std::map<std::string, Row>> readPage(std::string* problems) {
  std::ifstream file(std::string(MERCHANT_SOURCE_DIR) + "/" + kPage);
  // The expectation does not end the function: an unreadable page yields no lines and empty
  // tables, so the caller goes on to report the keys as lacking too.
  EXPECT_TRUE(file) << "cannot read " << kPage;
  std::map<std::string, std::map<std::string, Row>> tables;
  std::string heading;
  for (std::string line; std::getline(file, line);) {
    // A "### " line does not match, so rows below a subheading still belong to the last "## "
    // heading.
    if (line.starts_with("## ")) heading = line;
    // Only rows whose first cell opens with a backquote carry a key; this passes over the table's
    // title row, its dashes and ordinary prose.
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar makes the key the first cell rather than an empty one.
    std::stringstream split(line.substr(1));
    // The closing bar adds no cell, because getline fails once nothing follows it. A space after
    // that bar, or a bar inside a cell, does add one and the row is then refused below.
    for (std::string cell; std::getline(split, cell, '|');) cells.push_back(trim(cell));
    // Three characters are the least a key can take: two backquotes around one letter. Malformed
    // rows are reported under any heading, even one that is compared with no schema.
    if (cells.size() != 5 || cells[0].size() < 3 || !cells[0].ends_with('`')) {
      *problems += "a row of " + std::string(kPage) + " is not | `key` | type | default | " +
                   "applies | meaning |: " + line + "\n";
      continue;
    }
    // Takes off both backquotes: "`name`" has 6 characters, and the 4 from index 1 are the key.
    const std::string key = cells[0].substr(1, cells[0].size() - 2);
    // A key repeated under one heading keeps its last row.
    tables[heading][key] = Row{cells[1], cells[3], cells[4]};
  }
  return tables;
}

// What to change so that the table under `heading` and the schema agree; empty when they do.
std::string compare(const std::string& heading, const std::string& source, const Schema& schema,
                    const std::map<std::string, Row>& rows) {
  std::string problems;
  // First pass, from code to page: a key is either missing or present with a type to check, so it
  // adds at most one problem here.
  for (const auto& [path, key] : schema) {
    auto row = rows.find(path);
    if (row == rows.end()) {
      problems += fmt::format(
          "{} lacks the key `{}` ({}, field {}) that {} reads. Add this row to the table under "
          "\"{}\", with its default, when a change applies (live, next start or not used) and "
          "its meaning:\n| `{}` | {} | <default> | <live, next start or not used> | <meaning> "
          "|\n",
          kPage, path, key.type, key.field, source, heading, path, key.type);
    } else if (row->second.type != key.type) {
      problems += fmt::format(
          "{} gives the key `{}` under \"{}\" the type \"{}\", but {} decodes it as \"{}\" "
          "(field {}): write {} in its type column\n",
          kPage, path, heading, row->second.type, source, key.type, key.field, key.type);
    }
  }
  // Second pass, from page to code. The three checks are independent, so a single row can add a
  // problem for each.
  for (const auto& [path, row] : rows) {
    if (!schema.contains(path)) {
      problems += fmt::format(
          "{} documents the key `{}` under \"{}\", which {} does not read: remove its row, or "
          "correct the key\n",
          kPage, path, heading, source);
    }
    if (!kApplies.contains(row.applies)) {
      problems += fmt::format(
          "{}: the key `{}` under \"{}\" says it applies \"{}\"; write live, next start or not "
          "used\n",
          kPage, path, heading, row.applies);
    }
    if (row.meaning.empty()) {
      problems += fmt::format("{}: the key `{}` under \"{}\" has no meaning written\n", kPage, path,
                              heading);
    }
  }
  return problems;
}

// Builds both schemas from the record types alone, with no configuration loaded, then gathers the
// problems of the page and of both tables so that one failing run lists everything to change.
TEST(ConfigurationReference, DocumentsEveryKeyTheCodeReads) {
  Schema server;
  collect<config::EntityServer>("", "yaml", server);
  Schema apollo_file;
  collect<apollo::Conf>("", "json", apollo_file);

  std::string problems;
  auto tables = readPage(&problems);
  // Indexing with a heading the page lacks creates an empty table, so a renamed heading shows up
  // as every key of that schema lacking.
  problems += compare(kServerHeading, "merchant/config/entity.h (config::EntityServer)", server,
                      tables[kServerHeading]);
  problems +=
      compare(kApolloHeading, "apollo/conf.h (apollo::Conf)", apollo_file, tables[kApolloHeading]);
  EXPECT_TRUE(problems.empty()) << problems;
}

// The comparison itself: a key added to the code and a row left behind are both named, with
// what to write.
TEST(ConfigurationReference, NamesWhatIsMissingAndWhatIsStale) {
  // The schema and rows are made up so that each message appears: max_in_flight has no row, name
  // has a row with the wrong type, and gone has a row but no key.
  const Schema schema{{"max_in_flight", {"integer", "MaxInFlight"}}, {"name", {"text", "Name"}}};
  // The row for gone fails all three checks of the second pass: unknown key, an "applies" word
  // outside kApplies, and an empty meaning.
  const std::map<std::string, Row> rows{{"name", {"integer", "next start", "the name"}},
                                        {"gone", {"text", "sometimes", ""}}};
  const std::string problems = compare(kServerHeading, "the code", schema, rows);
  EXPECT_NE(problems.find("lacks the key `max_in_flight` (integer, field MaxInFlight)"),
            std::string::npos)
      << problems;
  // The message must hold a row ready to paste, with key and type already filled in.
  EXPECT_NE(problems.find("| `max_in_flight` | integer | <default> |"), std::string::npos);
  EXPECT_NE(problems.find("gives the key `name` under \"## Namespace `server.yaml`\" the type "
                          "\"integer\", but the code decodes it as \"text\""),
            std::string::npos);
  EXPECT_NE(problems.find("documents the key `gone`"), std::string::npos);
  EXPECT_NE(problems.find("says it applies \"sometimes\""), std::string::npos);
  EXPECT_NE(problems.find("the key `gone` under \"## Namespace `server.yaml`\" has no meaning"),
            std::string::npos);
}

}  // namespace
