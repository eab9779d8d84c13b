#pragma once

#include <istream>
#include <string_view>

#include "base/error.h"
#include "base/tree.h"

namespace apollo {

// Readers of YAML and JSON documents into base::Tree.
//
// Documents come from the network or from files, so nesting deeper than 256 levels, or a YAML
// document whose aliases expand to more than a million nodes, is refused as malformed.

// A JSON text as a tree, or the parse error.
base::Result<base::Tree> parseJSON(std::string_view text);

// The first JSON value of `in`; whatever follows it is not read.
base::Result<base::Tree> readFirstJSONValue(std::istream& in);

// The top-level mapping of a YAML (first document) or JSON text; an empty map when the text
// does not parse or its top level is not a mapping. Plain YAML scalars are typed by the YAML
// 1.2 core schema (null, true/false, integers, floats, else text); quoted ones are texts.
// YAML merge keys are applied: "<<: *base" adds the entries of the mapping base that the
// mapping lacks, and "<<: [*a, *b]" those of a, then those of b, so that the mapping's own keys
// win, then the earlier mappings of the list; nested mappings are not merged. A merge key whose
// value is not a mapping or a list of mappings makes the document one that does not parse. A
// quoted "<<" is an ordinary key.
base::Tree parseYAMLMap(std::string_view text);
base::Tree parseJSONMap(std::string_view text);

}  // namespace apollo
