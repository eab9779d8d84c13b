#include "base/openssl_setup.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace base {

void InitOpenssl() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL_version(OPENSSL_DIR) is "OPENSSLDIR: \"<dir>\"".
    std::string dir = OpenSSL_version(OPENSSL_DIR);
    const size_t open = dir.find('"');
    const size_t close = dir.rfind('"');
    dir = open != std::string::npos && close > open ? dir.substr(open + 1, close - open - 1) : "";
    const std::string file = dir + "/openssl.cnf";
    OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
    if (settings != nullptr) {
      OPENSSL_INIT_set_config_filename(settings, file.c_str());
      OPENSSL_INIT_set_config_file_flags(
          settings, CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE);
    }
    // Without settings (no memory) no configuration is loaded at all, which is safe too. The
    // exit handler is decided at this first initialisation, whoever asks for it.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | (settings != nullptr ? OPENSSL_INIT_LOAD_CONFIG
                                                                   : OPENSSL_INIT_NO_LOAD_CONFIG),
                     settings);
    if (settings != nullptr) OPENSSL_INIT_free(settings);
  });
}

// OpenSSL reads its configuration once, on first use: this makes that first use ours.
[[maybe_unused]] const bool openssl_set_up = (InitOpenssl(), true);

const CaStore& SystemCaStore() {
  static const CaStore store{X509_get_default_cert_file(), X509_get_default_cert_dir()};
  return store;
}

}  // namespace base
