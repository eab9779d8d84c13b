#include "tarvel/tls/openssl_init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace tarvel::tls {

void InitOpenssl() {
  // OpenSSL decides on its exit handler at its first initialisation, whoever asks for it.
  static const bool started = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)started;
}

namespace {

const bool kStartedBeforeMain = (InitOpenssl(), true);

}  // namespace

}  // namespace tarvel::tls
