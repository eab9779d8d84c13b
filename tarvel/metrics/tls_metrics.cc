#include "tarvel/metrics/tls_metrics.h"

#include "tarvel/metrics/registry.h"

namespace tarvel::metrics {
namespace {

Counter& expiredLoads() {
  static Counter& counter =
      Registry::Default()
          .NewCounter("tarvel_tls_expired_certificate_loads_total",
                      "Loads of a TLS certificate whose validity had ended, at start or on a "
                      "reload.")
          .WithLabels({});
  return counter;
}

// Made while the process starts, so that a scrape shows it at zero.
[[maybe_unused]] const Counter& expired_loads_registered = expiredLoads();

}  // namespace

void OnExpiredCertificateLoaded() { expiredLoads().Inc(); }

}  // namespace tarvel::metrics
