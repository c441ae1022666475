// Which clients count as the daemon's own host: only they may inject faults
// and list the nodes, so a mistake here lets the LAN break the bus.
#include "bus/peer.h"

#include <gtest/gtest.h>

namespace bus {
namespace {

struct OwnHostCase {
    const char* local;  // the address the connection was accepted on
    const char* remote; // the client's
    bool own;
};

class OwnHost : public testing::TestWithParam<OwnHostCase> {};

TEST_P(OwnHost, DecidesFromBothAddresses)
{
    const OwnHostCase& c = GetParam();
    EXPECT_EQ(IsOwnHost(asio::ip::make_address(c.local), asio::ip::make_address(c.remote)), c.own)
        << c.local << " <- " << c.remote;
}

INSTANTIATE_TEST_SUITE_P(Addresses, OwnHost,
                         testing::Values(OwnHostCase{"127.0.0.1", "127.0.0.1", true},
                                         // the whole 127/8 is loopback
                                         OwnHostCase{"127.0.0.1", "127.5.6.7", true},
                                         // a loopback peer, whatever address the daemon listens on
                                         OwnHostCase{"192.168.1.5", "127.0.0.1", true},
                                         OwnHostCase{"::1", "::1", true},
                                         OwnHostCase{"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
                                         // the machine reaching itself through its LAN address
                                         OwnHostCase{"192.168.1.5", "192.168.1.5", true},
                                         OwnHostCase{"::ffff:192.168.1.5", "192.168.1.5", true},
                                         OwnHostCase{"2001:db8::1", "2001:db8::1", true},
                                         // another machine of the LAN
                                         OwnHostCase{"192.168.1.5", "192.168.1.6", false},
                                         OwnHostCase{"192.168.1.5", "::ffff:192.168.1.6", false},
                                         OwnHostCase{"2001:db8::1", "2001:db8::2", false},
                                         OwnHostCase{"fe80::1", "fe80::2", false},
                                         // a mapped loopback address is not ::1's neighbour
                                         OwnHostCase{"::1", "::ffff:10.0.0.1", false},
                                         // unspecified addresses name no machine
                                         OwnHostCase{"0.0.0.0", "0.0.0.0", false},
                                         OwnHostCase{"::", "::", false}));

TEST(PeerText, BracketsIpv6AndUnmapsIpv4)
{
    using asio::ip::make_address;
    using asio::ip::tcp;
    EXPECT_EQ(PeerText(tcp::endpoint(make_address("127.0.0.1"), 40000)), "127.0.0.1:40000");
    EXPECT_EQ(PeerText(tcp::endpoint(make_address("::1"), 5)), "[::1]:5");
    EXPECT_EQ(PeerText(tcp::endpoint(make_address("::ffff:10.1.2.3"), 80)), "10.1.2.3:80");
}

} // namespace
} // namespace bus
