#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace usercenter {

// Query values by name; the values of one name keep the order in which they were added.
using Query = std::map<std::string, std::vector<std::string>>;

// A request address split for signing: what goes before the query, and the query's values.
struct RequestUrl {
  std::string prefix;   // "scheme://authority/path", the path escaped for sending
  std::string display;  // `prefix` with any password in the authority replaced by "***"
  Query query;          // decoded values of the address's own query
};

// `base` with `path` appended to its path, that is in front of any query or fragment of `base`.
// Example: joinPath("http://h/p?x=1", "/Api/ops") -> "http://h/p/Api/ops?x=1"
std::string joinPath(std::string_view base, std::string_view path);

// Parses an absolute http(s)-style address. The fragment is dropped. The query is read as
// form values: "+" is a space, pairs that are empty, contain ";" or hold a bad escape are
// skipped. Fails, with a text naming the address, on control characters, a missing scheme or
// "//", a bad character in the host, a non-numeric port or a bad escape in the path.
base::Result<RequestUrl> parseUrl(std::string_view url);

// "name=value" pairs joined with "&": names in ascending byte order, the values of one name in
// their order, names and values escaped with base::QueryEscape.
std::string encodeQuery(const Query& query);

}  // namespace usercenter
