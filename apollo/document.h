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

// The top-level mapping of a YAML (first document) or JSON text. An empty document, or one
// whose top level is null, is an empty mapping; a text that does not parse, whose top level is
// another kind of value, or that is too deep or too large, is an error whose text says why
// (for YAML with the line and column, counted from 1). Plain YAML scalars are typed by the YAML
// 1.2 core schema (null, true/false, integers, floats, else text); quoted ones are texts.
// YAML merge keys are applied: "<<: *base" adds the entries of the mapping base that the
// mapping lacks, and "<<: [*a, *b]" those of a, then those of b, so that the mapping's own keys
// win, then the earlier mappings of the list; nested mappings are not merged. A merge key whose
// value is not a mapping or a list of mappings makes the document one that does not parse. A
// quoted "<<" is an ordinary key.
base::Result<base::Tree> parseYAMLMap(std::string_view text);
base::Result<base::Tree> parseJSONMap(std::string_view text);

// How the document of a namespace is read, by its name: a name containing ".yaml" anywhere is
// YAML, else one containing ".json" is JSON; any other namespace is a properties namespace,
// kept item by item.
enum class DocumentKind { kYAML, kJSON, kProperties };
DocumentKind documentKindOf(std::string_view namespace_name);

// The top-level mapping of the document `content` of the structured namespace
// `namespace_name`; the error names the namespace, e.g. 'namespace "server.yaml" is not valid
// YAML: line 3, column 5: illegal map value'.
// REQUIRES: documentKindOf(namespace_name) is not kProperties.
base::Result<base::Tree> parseNamespaceDocument(std::string_view namespace_name,
                                                std::string_view content);

}  // namespace apollo
