#pragma once

#include <memory>
#include <string>

#include "tarvel/context.h"
#include "tarvel/tls/peer_identity.h"

namespace tarvel {

// The key under which a call's context carries its caller's TLS identity (the names of the
// client certificate, as std::shared_ptr<const tls::PeerIdentity>), on a connection whose
// caller sent one.
inline constexpr ContextKeyType kPeerKey{"tarvel_peer"};

// The caller's identity, or nullptr when the call's connection carried no client certificate.
const tls::PeerIdentity* PeerOf(const Context& context);

// The caller's name: the certificate's CN, else its first DNS name; empty without one.
std::string PeerName(const Context& context);

}  // namespace tarvel
