#pragma once

// Metrics of the TLS files a process loads, recorded through these hooks by tarvel/tls:
//
//   tarvel_tls_expired_certificate_loads_total   counter of loads (at start or on a reload) of
//                                                a certificate whose validity has ended
//
// The family is in Registry::Default() from the start of the process. Records even while
// metrics::Enabled() is off: loads are rare, and the count says what was loaded before.
//
// Thread-safety: every hook may be called from any thread.
namespace tarvel::metrics {

void OnExpiredCertificateLoaded();

}  // namespace tarvel::metrics
