// Who a client is, as the daemon sees it connect: the text a nodes listing
// shows for it, and whether it runs on the daemon's own machine.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

namespace bus {

// A client on the daemon's own machine: a loopback peer, or one whose
// address is the address its connection was accepted on (`local`). A
// daemon listening on a LAN address serves the bus to the LAN, but only
// its own machine may break it. IPv4 addresses mapped into IPv6 (a
// dual-stack socket) count as the IPv4 address they carry.
bool IsOwnHost(const asio::ip::address& local, const asio::ip::address& remote);

// "ADDRESS:PORT", an IPv6 address in brackets: "[::1]:40000".
std::string PeerText(const asio::ip::tcp::endpoint& endpoint);

} // namespace bus
