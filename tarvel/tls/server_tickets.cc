#include "tarvel/tls/server_tickets.h"

#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>

#include "tarvel/tls/ticket_ledger.h"

namespace tarvel::tls {
namespace {

constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

struct TicketRules {
  int64_t lifetime_seconds;
  TicketLedger ledger;
};

void freeRules(void*, void* rules, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<TicketRules>(static_cast<TicketRules*>(rules));
}

int rulesIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRules);
  return index;
}

// What a ticket carries beside the session, encrypted with it: a format byte, the ticket's
// number in the ledger and the end of the client certificate's validity (seconds since the
// epoch; kNoEnd without a client certificate), both little-endian.
struct TicketData {
  uint64_t number = 0;
  int64_t not_after = kNoEnd;
};
constexpr unsigned char kTicketFormat = 1;
constexpr size_t kTicketDataSize = 1 + 8 + 8;

std::array<unsigned char, kTicketDataSize> encode(const TicketData& data) {
  std::array<unsigned char, kTicketDataSize> bytes{kTicketFormat};
  const auto not_after = static_cast<uint64_t>(data.not_after);
  for (int i = 0; i < 8; ++i) {
    bytes[1 + i] = static_cast<unsigned char>(data.number >> (8 * i));
    bytes[9 + i] = static_cast<unsigned char>(not_after >> (8 * i));
  }
  return bytes;
}

bool decode(SSL_SESSION* session, TicketData* data) {
  void* raw = nullptr;
  size_t size = 0;
  if (SSL_SESSION_get0_ticket_appdata(session, &raw, &size) != 1 || size != kTicketDataSize) {
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(raw);
  if (bytes[0] != kTicketFormat) return false;
  uint64_t number = 0, not_after = 0;
  for (int i = 7; i >= 0; --i) {
    number = number << 8 | bytes[1 + i];
    not_after = not_after << 8 | bytes[9 + i];
  }
  *data = TicketData{number, static_cast<int64_t>(not_after)};
  return true;
}

// The end of `certificate`'s validity, in seconds since the epoch; `end` when that is earlier.
int64_t earlierEnd(X509* certificate, int64_t end) {
  std::tm tm{};
  if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &tm) != 1) {
    return end;
  }
  return std::min<int64_t>(end, timegm(&tm));
}

// The end of the validity of the client's certificates on `ssl`: those of the chain verified in
// a full handshake, the certificate a resumed session holds, and what the ticket that was
// resumed carried.
int64_t clientCertificateEnd(SSL* ssl, SSL_SESSION* session) {
  int64_t end = kNoEnd;
  if (TicketData resumed; decode(session, &resumed)) end = resumed.not_after;
  end = earlierEnd(SSL_get0_peer_certificate(ssl), end);
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl); chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) end = earlierEnd(sk_X509_value(chain, i), end);
  }
  return end;
}

int generateTicket(SSL* ssl, void* arg) {
  auto& rules = *static_cast<TicketRules*>(arg);
  SSL_SESSION* session = SSL_get0_session(ssl);
  if (session == nullptr) return 1;
  const int64_t now = std::time(nullptr);
  // The rules are read before the ledger's lock is last taken (see ~TicketLedger).
  const int64_t lifetime = rules.lifetime_seconds;
  const TicketData data{rules.ledger.Issue(), clientCertificateEnd(ssl, session)};
  // The lifetime is also the hint the client is given; at least a second, as a ticket that
  // ends at once is one the rules below refuse anyway.
  const int64_t left = data.not_after == kNoEnd ? lifetime : data.not_after - now;
  SSL_SESSION_set_time(session, now);
  SSL_SESSION_set_timeout(session, std::clamp<int64_t>(left, 1, lifetime));
  const std::array<unsigned char, kTicketDataSize> bytes = encode(data);
  return SSL_SESSION_set1_ticket_appdata(session, bytes.data(), bytes.size());
}

SSL_TICKET_RETURN decryptTicket(SSL*, SSL_SESSION* session, const unsigned char*, size_t,
                                SSL_TICKET_STATUS status, void* arg) {
  switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW:
      break;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
      return SSL_TICKET_RETURN_ABORT;
  }
  auto& rules = *static_cast<TicketRules*>(arg);
  TicketData data;
  if (session == nullptr || !decode(session, &data)) return SSL_TICKET_RETURN_IGNORE_RENEW;
  const int64_t now = std::time(nullptr);
  const int64_t issued = SSL_SESSION_get_time(session);
  if (now >= data.not_after || now >= earlierEnd(SSL_SESSION_get0_peer(session), kNoEnd) ||
      now - issued >= std::min<int64_t>(SSL_SESSION_get_timeout(session), rules.lifetime_seconds)) {
    return SSL_TICKET_RETURN_IGNORE_RENEW;
  }
  if (!rules.ledger.Accept(data.number)) return SSL_TICKET_RETURN_IGNORE_RENEW;
  return SSL_TICKET_RETURN_USE_RENEW;
}

}  // namespace

void UseTicketRules(SSL_CTX* context, std::chrono::seconds lifetime) {
  auto rules = std::make_unique<TicketRules>();
  rules->lifetime_seconds = std::max<int64_t>(lifetime.count(), 1);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(context, static_cast<long>(rules->lifetime_seconds));
  if (SSL_CTX_set_ex_data(context, rulesIndex(), rules.get()) != 1) {
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);  // no resumption rather than unchecked ones
    return;
  }
  TicketRules* kept = rules.release();  // freed with the context (freeRules)
  SSL_CTX_set_session_ticket_cb(context, generateTicket, decryptTicket, kept);
}

}  // namespace tarvel::tls
