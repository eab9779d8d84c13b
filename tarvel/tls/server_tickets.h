#pragma once

#include <openssl/ssl.h>

#include <chrono>

namespace tarvel::tls {

// Makes `context` (a server's) resume sessions only by its session tickets, under these rules:
//   - a ticket is accepted once (TicketLedger): the connection it resumes brings the next;
//   - a ticket is accepted for at most `lifetime` after it was issued, and never after the end
//     of the validity of the client certificate (or of a certificate of its chain) that the
//     session's full handshake verified. That end is kept in the ticket and carried to every
//     ticket issued on a resumption, so resumptions can not outlive the certificate;
//   - a ticket that is refused gives a full handshake, which verifies the client's certificate
//     anew (and fails when it has expired).
// The server's session cache is off, so no TLS 1.2 session is resumed by its id without these
// checks. Tickets are encrypted with keys of the context alone: a context made anew (files
// reloaded: a new CA, a new revocation list) resumes none of the sessions of the one before.
// Call once, before the context is used; the rules live as long as the context.
void UseTicketRules(SSL_CTX* context, std::chrono::seconds lifetime);

}  // namespace tarvel::tls
