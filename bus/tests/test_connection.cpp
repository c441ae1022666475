// A connection's side of faults and the nodes listing, without a socket: who
// may break the bus (the daemon's own host, when faults are on), and a
// listing longer than one batch that no later answer overtakes. Over
// loopback every client is on the own host, so the end-to-end tests cannot
// reach the refusal.
#include "bus/connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bus {
namespace {

struct Quiet : NodeEvents {
    void framesWaiting() override {}
    void roomToSend() override {}
};

// One timed bus, made on first use.
struct OneBus : BusRegistry {
    explicit OneBus(bool faults) { policy.enabled = faults; }

    Bus* openBus(std::string_view name) override
    {
        if (!bus) {
            bus = std::make_unique<Bus>(std::string(name), 64, 500000);
        }
        return bus.get();
    }
    void carried(Bus& carrier) override { carrier.advance(NowNanos()); }
    void carriedSoon(Bus& carrier) override { carried(carrier); }
    JobBudget& jobBudget(Bus&) override { return budget; }
    const char* setBitrate(std::string_view, std::uint32_t) override { return nullptr; }
    void countBad() override {}
    const FaultPolicy& faultPolicy() const override { return policy; }
    Owner ownerOf(std::uint32_t) const override { return {}; }

    FaultPolicy policy;
    std::unique_ptr<Bus> bus;
    JobBudget budget = BusJobBudget(500000);
};

// Feeds the client's bytes and gathers every answer, in batches of the
// least room a connection is given.
std::string Converse(Connection& client, std::string_view stream)
{
    std::string answers;
    std::vector<char> out(Connection::kMinOutput);
    for (int turn = 0; turn < 1000; ++turn) {
        stream.remove_prefix(client.take(stream));
        const std::size_t given = client.give(out.data(), out.size());
        answers.append(out.data(), given);
        if (stream.empty() && given == 0) {
            break;
        }
    }
    return answers;
}

struct PolicyCase {
    bool ownHost;
    bool faults;
    const char* fault; // the answer to a fault
    bool listed;       // nodes answered with a listing
};

class FaultPolicyTest : public testing::TestWithParam<PolicyCase> {};

TEST_P(FaultPolicyTest, DecidesWhoMayBreakAndList)
{
    const PolicyCase& c = GetParam();
    OneBus registry(c.faults);
    Quiet events;
    Connection client(registry, events, 1, 256, Peer{"192.0.2.7:4000", c.ownHost});
    const std::string opened = Converse(client, "< open b >< controlmode >");
    ASSERT_EQ(opened, "< ok >< ok >");
    EXPECT_EQ(Converse(client, "< fault short 5 >"), c.fault);
    const std::string nodes = Converse(client, "< nodes >");
    if (c.listed) {
        EXPECT_EQ(nodes.rfind("< bus 500000 ", 0), 0u) << nodes;
    } else {
        EXPECT_EQ(nodes, "< error faults only from the daemon's own host >");
    }
    client.leave();
}

INSTANTIATE_TEST_SUITE_P(
    OwnHostAndNoFaults, FaultPolicyTest,
    testing::Values(PolicyCase{true, true, "< ok >", true},
                    PolicyCase{false, true, "< error faults only from the daemon's own host >",
                               false},
                    // nodes only reads: --no-faults leaves it
                    PolicyCase{true, false, "< error faults are off >", true},
                    PolicyCase{false, false, "< error faults are off >", false}));

TEST(NodesListing, LongerThanABatchIsNotOvertakenByLaterAnswers)
{
    OneBus registry(true);
    Quiet events;
    Connection client(registry, events, 1, 256, Peer{"127.0.0.1:4000", true});
    ASSERT_EQ(Converse(client, "< open b >< controlmode >"), "< ok >< ok >");
    std::vector<Quiet> others(400);
    for (std::size_t i = 0; i < others.size(); ++i) {
        registry.bus->join(others[i], static_cast<std::uint32_t>(100 + i));
    }
    const std::string answers = Converse(client, "< nodes >< echo >< nodes >");
    ASSERT_GT(answers.size(), Connection::kMinOutput);
    const std::string listing = answers.substr(0, answers.find("< ok >") + 6);
    std::size_t nodes = 0;
    for (std::size_t at = listing.find("< node "); at != std::string::npos;
         at = listing.find("< node ", at + 1)) {
        ++nodes;
    }
    EXPECT_EQ(nodes, 401u);
    EXPECT_EQ(answers, listing + "< echo >" + listing);
    client.leave();
}

} // namespace
} // namespace bus
