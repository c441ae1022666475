// A connection's ISO-TP mode: what it answers before and after its
// configuration, and the bound on what waits for the client.
#include "bus/isotp_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bus {
namespace {

struct FakeLink : IsotpMode::Link {
    bool putFrame(const Frame& frame) override
    {
        frames.push_back(notation::CansendText(frame));
        return true;
    }
    void answerError(const char* reason) override
    {
        replies += std::string("< error ") + reason + " >";
    }

    std::vector<std::string> frames;
    std::string replies;
};

Frame ParseCan(const std::string& text)
{
    std::string error;
    const std::optional<Frame> frame = notation::ParseFrame(text, error);
    EXPECT_TRUE(frame) << text;
    return frame.value_or(Frame{});
}

std::string GiveAll(IsotpMode& mode, std::size_t room = IsotpMode::kMaxOutput)
{
    std::string text;
    std::vector<char> out(room);
    while (const std::size_t n = mode.give(out.data(), out.size())) {
        text.append(out.data(), n);
    }
    return text;
}

TEST(IsotpMode, AnswersAsTheRecordedDaemonAndNamesMalformedMessages)
{
    struct Step {
        const char* body;
        const char* reply; // what the client gets; "" nothing
        const char* frame; // what goes on the bus; "" nothing
    };
    const Step steps[] = {
        // before a configuration
        {" foo ", "", ""},
        {" send 123 1 11 ", "", ""},
        {" sendpdu 112233 ", "< error sendpdu before isotpconf, message dropped >", ""},
        {" isotpconf 700 708 0 0 ", "< error isotpconf needs TX_ID RX_ID FLAGS BLOCKSIZE STMIN >",
         ""},
        {" isotpconf 700 700 0 0 0 ", "< error TX_ID and RX_ID are the same >", ""},
        {" isotpconf 700 708 0 0 0 ", "", ""},
        // after it
        {" sendpdu 11 ", "", "700#0111"},
        {" sendpdu abcdef ", "", "700#03ABCDEF"},
        {" foo ", "< error unknown command >", ""},
        {" send 123 1 11 ", "< error unknown command >", ""},
        {" isotpconf 710 718 0 0 0 ", "< error unknown command >", ""},
        {" sendpdu 123 ", "< error odd number of hex digits >", ""},
        {" sendpdu ", "< error sendpdu needs the message in hex >", ""},
        {" sendpdu 11 22 33 ", "< error sendpdu takes the message as one word of hex digits >", ""},
        {" sendpdu AA ", "", "700#01AA"},
    };
    FakeLink link;
    IsotpMode mode(link);
    for (const Step& step : steps) {
        link.replies.clear();
        link.frames.clear();
        mode.handle(step.body, 0);
        EXPECT_EQ(link.replies, step.reply) << step.body;
        EXPECT_EQ(link.frames, step.frame[0] == '\0' ? std::vector<std::string>{}
                                                     : std::vector<std::string>{step.frame})
            << step.body;
    }
    EXPECT_EQ(GiveAll(mode), "");
}

TEST(IsotpMode, MessagesFromThePeerAreStampedWithTheirLastFrame)
{
    FakeLink link;
    IsotpMode mode(link);
    mode.frame(ParseCan("708#0111"), 5, 5000); // not configured: not heard
    mode.handle("isotpconf 700 708 0 0 0", 0);
    mode.frame(ParseCan("708#1008000102030405"), 1797128957000001, 1);
    EXPECT_EQ(link.frames, std::vector<std::string>{"700#300000"});
    mode.frame(ParseCan("708#210607"), 1797128957000194, 2);
    mode.frame(ParseCan("708#0331323355555555"), 1797128958000000, 3);
    EXPECT_EQ(GiveAll(mode), "< pdu 1797128957.000194 0001020304050607 >"
                             "< pdu 1797128958.000000 313233 >");
}

TEST(IsotpMode, WaitingTextIsBoundedAndGivenWhole)
{
    FakeLink link;
    IsotpMode mode(link);
    mode.handle("isotpconf 700 708 0 0 0", 0);
    // 4095-byte messages from the peer while the client reads nothing: the
    // connection stops feeding frames once there is no room for another.
    std::size_t delivered = 0;
    for (int i = 0; i < 100 && mode.hasRoom(); ++i) {
        mode.frame(ParseCan("708#1FFF000102030405"), i, i);
        for (std::size_t sent = 6, sn = 1; sent < 4095; sent += 7, sn = (sn + 1) & 0xF) {
            Frame cf = ParseCan("708#2000000000000000");
            cf.data[0] = static_cast<std::uint8_t>(0x20 | sn);
            mode.frame(cf, i, i);
        }
        ++delivered;
    }
    EXPECT_FALSE(mode.hasRoom());
    EXPECT_GE(delivered, 5u);
    // Given in pieces that each end with a whole message.
    const std::string text = GiveAll(mode, socketcand::kMaxIsotpMessage);
    EXPECT_LE(text.size(), IsotpMode::kMaxOutput);
    EXPECT_EQ(text.size(), delivered * (std::string("< pdu 0.000000  >").size() + 2 * 4095));
    EXPECT_TRUE(mode.hasRoom());
}

TEST(IsotpMode, LeavingNamesWhatWasNotSent)
{
    FakeLink link;
    IsotpMode mode(link);
    mode.handle("isotpconf 700 708 0 0 0", 0);
    mode.handle("sendpdu 000102030405060708", 0); // waits for flow control
    mode.handle("sendpdu 11", 0);
    EXPECT_STREQ(mode.leave(), "2 ISO-TP messages not sent, dropped on leaving ISO-TP mode");
    // The configuration went with it.
    mode.handle("sendpdu 11", 0);
    EXPECT_EQ(link.replies, "< error sendpdu before isotpconf, message dropped >");
    EXPECT_FALSE(mode.deadline());
    EXPECT_EQ(mode.leave(), nullptr);
}

} // namespace
} // namespace bus
