#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace tarvel::tls {

// The names a certificate gives its subject.
struct PeerIdentity {
  std::string common_name;               // the subject's CN; empty without one
  std::vector<std::string> dns_names;    // DNS subject alternative names
  std::vector<std::string> ip_addresses; // IP subject alternative names, as text
  std::vector<std::string> uris;         // URI subject alternative names

  // True when `name` is the CN or one of the DNS names (exact, ignoring letter case).
  bool Names(std::string_view name) const;
};

// The identity in `certificate`; an empty one for nullptr.
PeerIdentity IdentityOf(X509* certificate);

}  // namespace tarvel::tls
