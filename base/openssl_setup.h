#pragma once

#include <string>

namespace base {

// OpenSSL's setup for the whole process, shared by both TLS stacks in it (tarvel's own and
// libcurl's): the library's configuration is the file the library was built to read
// (OPENSSLDIR/openssl.cnf, when it exists), never the one the OPENSSL_CONF variable names, so
// that the environment can not weaken the ciphers or protocols. OpenSSL's clean-up at exit is
// left out: it frees the library's tables while event loops and workers may still be in a
// handshake, as they are when a process returns from main with connections open; the tables go
// with the process. Runs while the process starts (before main, ahead of any user of OpenSSL
// that starts in main, such as libcurl's global init) in every program that links it, and
// again harmlessly from each user. Thread-safe.
void InitOpenssl();

// The system's store of trusted CA certificates, as this OpenSSL was built to find it: a PEM
// file of certificates and a directory of hashed ones (either may not exist). The variables
// SSL_CERT_FILE and SSL_CERT_DIR are not read: both stacks trust the same store, whatever the
// environment says.
struct CaStore {
  std::string file;
  std::string dir;
};
const CaStore& SystemCaStore();

}  // namespace base
