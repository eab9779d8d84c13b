#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvel {

// Whether a server's port speaks TLS.
enum class TlsMode {
  kOff,   // plain tarvel only
  kOn,    // TLS only: a peer whose first byte is not a TLS record is closed without a reply
  kBoth,  // both on one port, told apart by the first byte (0x16 begins a TLS record)
};

// "off", "on" or "both"; else an error naming the text.
base::Result<TlsMode> ParseTlsMode(std::string_view text);

// TLS settings of a server (ServerOption::tls).
struct ServerTlsOption {
  TlsMode mode = TlsMode::kOff;
  // PEM: the server's certificate (followed by its chain's intermediates) and its key.
  std::string cert_file;
  std::string key_file;
  // PEM: when set, a client certificate signed by it is required (mutual TLS).
  std::string client_ca_file;
  // PEM: with client_ca_file (else NewServer fails), revocation lists of the client CAs; a
  // client certificate they revoke is refused, and so is one of a CA that has no list here.
  // Reloaded like the other files; no session verified before a reload is resumed after it.
  // Empty: no revocation check.
  std::string client_crl_file;
  // When not empty, only a client certificate whose CN or one of whose DNS names is in the list
  // is accepted (letter case ignored); others are refused in the handshake.
  std::vector<std::string> allowed_clients;
  // A connection that has not finished its handshake this long after it was accepted is closed.
  std::chrono::milliseconds handshake_timeout{10'000};
  // How long a session ticket the server issued may resume a session (a redial without a full
  // handshake). A ticket is accepted once, and never past the end of the validity of the
  // client certificate its session was verified with: after that the client makes a full
  // handshake, which verifies its certificate anew.
  std::chrono::seconds ticket_lifetime{3600};
  // How often the files are looked at; a change is loaded for the connections accepted after
  // it, and a change that fails to load keeps the current files (logged).
  std::chrono::milliseconds reload_interval{5'000};
  // How many handshakes may be under way at once (begun and not through, about 45 KiB each):
  // one more ends the oldest. Their steps run on threads of their own, half the cores the
  // process may use, never on the event loops (tarvel/server/handshake_gate.h).
  size_t max_handshakes = 1024;
};

}  // namespace tarvel
