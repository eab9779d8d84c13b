/*
 * Computes the MD5 signatures that go with requests and with links between servers. getSign splits
 * a query into a map, which sorts the names and drops repeats, has sortMap write it out again,
 * appends the key and hashes the text with Md5. buildQueryString adds that signature to the query,
 * while serverApiSign hashes a fixed layout of its own.
 */
#include "usercenter/tools.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

namespace usercenter {

namespace {

// OpenSSL 3 looks the algorithm up in its provider store on every use of EVP_md5(); a fetched
// one is looked up once. It lives until the process ends.
const EVP_MD* md5Algorithm() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // A failed fetch leaves a null that is kept for the whole run, so every later call takes this
  // fallback too.
  return fetched != nullptr ? fetched : EVP_md5();
}

}  // namespace

std::string Md5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, md5Algorithm(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xd4 becomes "d4".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

bool pp(std::string_view name, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string sortMap(const std::map<std::string, std::string>& map) {
  std::string out;
  for (const auto& [name, value] : map) out.append("&").append(name).append("=").append(value);
  return out;
}

std::string getSign(std::string_view query, std::string_view key) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Without a further "&", amp is npos and substr takes all that is left; the next line then
    // empties `query`, which ends the loop.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Overwrites an earlier value: "a=1&b=2&a=3" is signed as "a=3&b=2". A name without "=" is
    // signed with an empty value, "a" as "a=".
    pairs.insert_or_assign(std::string(name), std::string(value));
  }
  std::string text = sortMap(pairs);
  if (!text.empty()) text.erase(0, 1);
  return Md5(text.append("&key=").append(key));
}

std::string buildQueryString(std::string_view query, std::string_view key) {
  // The query keeps its own order; only the signed text is sorted.
  return fmt::format("{}&sign={}", query, getSign(query, key));
}

std::string serverApiSign(std::string_view from, std::string_view time, std::string_view ip,
                          std::string_view key) {
  // The fields stand in this fixed order and are not sorted by name as in getSign.
  return Md5(fmt::format("_from={}&_time={}&_ip={}&key={}", from, time, ip, key));
}

}  // namespace usercenter
