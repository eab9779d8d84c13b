/*
 * Looks up the caller's TLS identity in a call's context and picks a name from it.
 */
#include "tarvel/server/peer.h"

namespace tarvel {

const tls::PeerIdentity* PeerOf(const Context& context) {
  const std::any* value = context.Value(kPeerKey);
  if (value == nullptr) return nullptr;
  // The pointer form of any_cast gives null for a value of another type instead of throwing.
  const auto* peer = std::any_cast<std::shared_ptr<const tls::PeerIdentity>>(value);
  return peer != nullptr ? peer->get() : nullptr;
}

std::string PeerName(const Context& context) {
  const tls::PeerIdentity* peer = PeerOf(context);
  if (peer == nullptr) return {};
  if (!peer->common_name.empty()) return peer->common_name;
  return peer->dns_names.empty() ? std::string() : peer->dns_names.front();
}

}  // namespace tarvel
