/*
 * Takes an absolute URL apart into what a request needs, and builds paths and queries. parseUrl
 * checks the text from left to right (scheme, authority, host and port, path), cutting each part
 * off the front of a view, and returns an error at the first part that fails. Its query is decoded
 * by parseQuery into a Query, which encodeQuery can turn back into text. A broken escape is an
 * error in the path, but in the query it only costs the pair it stands in.
 */
#include "usercenter/url.h"

#include <optional>

#include "base/http_client.h"
#include "usercenter/ascii.h"

namespace usercenter {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that isHex accepted. Setting bit 0x20 turns an upper-case letter into lower
// case, so "F" and "f" both give 5 + 10 = 15.
int hexValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Decodes a query component; nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%41" gives "A", while "%4" at the end is a bad
      // escape.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Query parseQuery(std::string_view text) {
  Query query;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", and pairs containing ";" are skipped, and the rest of the
    // query is still read.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) continue;
    // A repeated name collects its values in the order they appear.
    query[*name].push_back(std::move(*value));
  }
  return query;
}

bool isHostChar(char c) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%[]:";
  return isAlpha(c) || isAsciiDigit(c) || kAllowed.find(c) != std::string_view::npos;
}

// Bytes that go into a path unchanged; "%" is checked separately.
bool isPathChar(char c) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  return isAlpha(c) || isAsciiDigit(c) || kAllowed.find(c) != std::string_view::npos;
}

base::Error parseError(std::string_view url, std::string_view reason) {
  return base::Error::Format("parse \"{}\": {}", url, reason);
}

}  // namespace

std::string joinPath(std::string_view base, std::string_view path) {
  size_t end = base.find_first_of("?#");
  if (end == std::string_view::npos) end = base.size();
  return fmt::format("{}{}{}", base.substr(0, end), path, base.substr(end));
}

base::Result<RequestUrl> parseUrl(std::string_view url) {
  // The bytes are read as unsigned, because with a signed char those from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return parseError(url, "invalid control character in URL");
  }
  std::string_view rest = url.substr(0, url.find('#'));

  size_t colon = rest.find(':');
  // Also ensures that the scheme is not empty, which the reading of scheme[0] below relies on.
  if (colon == 0 || colon == std::string_view::npos) {
    return parseError(url, "missing protocol scheme");
  }
  std::string_view scheme = rest.substr(0, colon);
  // Without a valid scheme the text before the colon would be a relative path.
  bool valid_scheme = isAlpha(scheme[0]);
  for (char c : scheme) {
    valid_scheme =
        valid_scheme && (isAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.');
  }
  if (!valid_scheme) return parseError(url, "first path segment in URL cannot contain colon");
  rest.remove_prefix(colon + 1);
  if (!rest.starts_with("//")) return parseError(url, "missing \"//\" after the scheme");
  rest.remove_prefix(2);

  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last "@" divides, so an "@" inside the password stays with the user info: "u:p@q@h" has
  // the host "h".
  size_t at = authority.rfind('@');
  std::string_view userinfo =
      at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (char c : host) {
    if (!isHostChar(c)) {
      return parseError(url, fmt::format("invalid character \"{}\" in host name", c));
    }
  }
  size_t port_colon = host.rfind(':');
  // A "]" after the last colon means that the colon belongs to a bracketed IPv6 address: "[::1]"
  // has no port, "[::1]:8080" has ":8080". A colon with nothing after it is accepted.
  if (port_colon != std::string_view::npos &&
      host.find(']', port_colon) == std::string_view::npos) {
    std::string_view port = host.substr(port_colon);
    for (char c : port.substr(1)) {
      if (!isAsciiDigit(c))
        return parseError(url, fmt::format("invalid port \"{}\" after host", port));
    }
  }

  size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string_view raw_query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  std::string escaped_path;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) {
        return parseError(url, fmt::format("invalid URL escape \"{}\"", path.substr(i, 3)));
      }
      // An existing escape is copied as it stands; escaping its "%" again would turn "%20" into
      // "%2520".
      escaped_path.append(path.substr(i, 3));
      i += 2;
    } else if (isPathChar(c)) {
      escaped_path.push_back(c);
    } else {
      // The byte must be unsigned here, since a negative char would index outside kHex. A space,
      // 0x20, becomes "%20".
      unsigned char byte = static_cast<unsigned char>(c);
      escaped_path.append({'%', kHex[byte >> 4], kHex[byte & 15]});
    }
  }

  RequestUrl out;
  std::string head = fmt::format("{}://", scheme);
  out.prefix = fmt::format("{}{}{}", head, authority, escaped_path);
  std::string shown_authority(authority);
  size_t password_colon = userinfo.find(':');
  if (password_colon != std::string_view::npos) {
    shown_authority = fmt::format("{}:***@{}", userinfo.substr(0, password_colon), host);
  }
  out.display = fmt::format("{}{}{}", head, shown_authority, escaped_path);
  out.query = parseQuery(raw_query);
  return out;
}

// Writes one pair per value, so a name with the values 1 and 2 gives "a=1&a=2", and a name without
// values gives nothing.
std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    std::string escaped_name = base::QueryEscape(name);
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      out.append(escaped_name).append("=").append(base::QueryEscape(value));
    }
  }
  return out;
}

}  // namespace usercenter
