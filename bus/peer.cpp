/*
 * Turns IPv4-mapped IPv6 addresses back into plain IPv4 before comparing or printing, so a
 * dual-stack listener treats such a peer as its IPv4 address. IsOwnHost accepts loopback peers,
 * and other peers only when they equal the normalised accepting address. PeerText brackets IPv6
 * addresses before appending ":PORT".
 */
#include "bus/peer.h"

namespace bus {
namespace {

asio::ip::address Plain(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

} // namespace

bool IsOwnHost(const asio::ip::address& local, const asio::ip::address& remote)
{
    const asio::ip::address peer = Plain(remote);
    if (peer.is_loopback()) {
        return true;
    }
    // An unspecified address names no machine: it is never "the same".
    return !peer.is_unspecified() && peer == Plain(local);
}

std::string PeerText(const asio::ip::tcp::endpoint& endpoint)
{
    const asio::ip::address address = Plain(endpoint.address());
    std::string text;
    if (address.is_v6()) {
        text.append(1, '[').append(address.to_string()).append(1, ']');
    } else {
        text = address.to_string();
    }
    return text.append(1, ':').append(std::to_string(endpoint.port()));
}

} // namespace bus
