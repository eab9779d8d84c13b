#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Signing helpers of the user-centre client. The lower-camel-case functions are internal to the
// client and to the local substitute of the user centre, which checks signatures with them.

namespace usercenter {

// The MD5 digest (RFC 1321) of the bytes of `text`, as 32 lower-case hexadecimal digits.
std::string Md5(std::string_view text);

// True when some entry of `list` equals `name` byte for byte.
bool pp(std::string_view name, const std::vector<std::string>& list);

// "&name=value" for every entry, names in ascending byte order.
// Example: {{"b","2"},{"a","1"}} -> "&a=1&b=2"
std::string sortMap(const std::map<std::string, std::string>& map);

// The request signature of an encoded query ("a=1&b=2"): the pairs are taken in their escaped
// form, a repeated name keeps only its last value, and the result is Md5 of the sorted pairs
// followed by "&key=" and `key`.
std::string getSign(std::string_view query, std::string_view key);

// `query` followed by "&sign=" and its signature.
std::string buildQueryString(std::string_view query, std::string_view key);

// The signature of a link between servers: Md5 of "_from=F&_time=T&_ip=I&key=K", the values
// inserted as they are.
std::string serverApiSign(std::string_view from, std::string_view time, std::string_view ip,
                          std::string_view key);

}  // namespace usercenter
