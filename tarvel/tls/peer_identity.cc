/*
 * Copies the names out of an X.509 certificate into plain strings and compares a given name with
 * them. IdentityOf takes the subject's common name first, then sorts the alternative names by
 * type; Names looks only at the common name and the DNS names.
 */
#include "tarvel/tls/peer_identity.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <memory>

namespace tarvel::tls {
namespace {

// Copies the bytes by their stated length, without converting the encoding. A NUL inside a name
// therefore stays, and the name can not equal its own shorter front part.
std::string asText(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  char text[INET6_ADDRSTRLEN] = {};
  const int length = ASN1_STRING_length(ip);
  const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC ||
      inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool PeerIdentity::Names(std::string_view name) const {
  // Without this, an empty name would match a certificate that has no common name.
  if (name.empty()) return false;
  if (sameName(common_name, name)) return true;
  for (const std::string& dns : dns_names) {
    if (sameName(dns, name)) return true;
  }
  return false;
}

PeerIdentity IdentityOf(X509* certificate) {
  PeerIdentity identity;
  if (certificate == nullptr) return identity;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // The search starts before the first entry, so of several common names the first is taken.
  const int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn >= 0) {
    identity.common_name = asText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn)));
  }
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  // Null when there is no such extension or it does not decode; the common name is still returned.
  if (!names) return identity;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    switch (name->type) {
      case GEN_DNS:
        identity.dns_names.push_back(asText(name->d.dNSName));
        break;
      case GEN_IPADD:
        if (std::string ip = ipText(name->d.iPAddress); !ip.empty()) {
          identity.ip_addresses.push_back(std::move(ip));
        }
        break;
      case GEN_URI:
        identity.uris.push_back(asText(name->d.uniformResourceIdentifier));
        break;
      default:
        break;
    }
  }
  return identity;
}

}  // namespace tarvel::tls
