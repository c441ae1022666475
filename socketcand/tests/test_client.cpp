// The client's side: HOST:PORT as the tools, the benchmark's receiver and
// the simulated driver read it, and the opening of a bus step by step.
#include "socketcand/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace socketcand {
namespace {

// Each text is split into host and port. Brackets are dropped from an IPv6 address. A bare address
// splits at its last colon, so "::1:29536" gives host "::1". The port stays text as written,
// leading zeros and all ("00080").
TEST(HostPort, ReadsNamesIPv4AndIPv6)
{
    struct Case {
        const char* text;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"127.0.0.1:29536", "127.0.0.1", "29536"},
        {"localhost:1", "localhost", "1"},
        {"[::1]:29536", "::1", "29536"},
        {"[fe80::1%eth0]:65535", "fe80::1%eth0", "65535"},
        {"::1:29536", "::1", "29536"}, // bare: the last colon ends the host
        {"host:00080", "host", "00080"},
    };
    for (const Case& c : cases) {
        std::string error;
        // On success the error string is not checked; it is printed only to explain a failed
        // parse.
        const std::optional<HostPort> parsed = ParseHostPort(c.text, error);
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

// Every case must fail with exactly this message. A missing colon is reported as "no port" before
// the host is looked at. An unclosed bracket, or anything but ':' after ']', is a bad address. The
// port must be decimal digits with no sign, from 1 to 65535, so "0", "65536", "+80" and "http" are
// each refused.
TEST(HostPort, NamesWhatIsWrong)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "no port: expected HOST:PORT"},
        {"127.0.0.1", "no port: expected HOST:PORT"},
        {":29536", "bad host \"\""},
        {"a b:1", "bad host \"a b\""},
        {"a<b:1", "bad host \"a<b\""},
        {"[]:29536", "bad host \"\""},
        {"[::1", "bad address \"[::1\": expected [IPV6]:PORT"},
        {"[::1]", "bad address \"[::1]\": expected [IPV6]:PORT"},
        {"[::1]29536", "bad address \"[::1]29536\": expected [IPV6]:PORT"},
        {"127.0.0.1:", "bad port \"\": expected 1 to 65535"},
        {"127.0.0.1:0", "bad port \"0\": expected 1 to 65535"},
        {"127.0.0.1:65536", "bad port \"65536\": expected 1 to 65535"},
        {"127.0.0.1:99999", "bad port \"99999\": expected 1 to 65535"},
        {"127.0.0.1:123456", "bad port \"123456\": expected 1 to 65535"},
        {"127.0.0.1:12x", "bad port \"12x\": expected 1 to 65535"},
        {"127.0.0.1:-1", "bad port \"-1\": expected 1 to 65535"},
        {"127.0.0.1:+80", "bad port \"+80\": expected 1 to 65535"},
        {"[::1]:http", "bad port \"http\": expected 1 to 65535"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseHostPort(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // The third argument replaces the expected form named in the "no port" message.
    std::string error;
    EXPECT_FALSE(ParseHostPort("127.0.0.1", error, "HOST:PORT/BUS"));
    EXPECT_EQ(error, "no port: expected HOST:PORT/BUS");
}

// Bodies are given as they sit between the brackets, spaces included, such as " hi " for "< hi >".
ServerMessage Answer(const char* body)
{
    return ParseServerMessage(body);
}

// The default opening is greeting, open, then rawmode. request() is empty while waiting for the
// greeting and again once done(). Each expected answer returns true and moves one step on.
TEST(Opening, GreetingOpenRawMode)
{
    Opening opening("vcan0");
    EXPECT_EQ(opening.step(), Opening::Step::Greeting);
    EXPECT_EQ(opening.request(), ""); // the server speaks first
    ASSERT_TRUE(opening.answer(Answer(" hi ")));
    EXPECT_EQ(opening.request(), "< open vcan0 >");
    ASSERT_TRUE(opening.answer(Answer(" ok ")));
    EXPECT_EQ(opening.request(), "< rawmode >");
    EXPECT_FALSE(opening.done());
    ASSERT_TRUE(opening.answer(Answer(" ok ")));
    EXPECT_TRUE(opening.done());
    EXPECT_EQ(opening.request(), "");
    // and it starts over for a new connection
    opening.restart();
    EXPECT_EQ(opening.step(), Opening::Step::Greeting);
    EXPECT_TRUE(opening.answer(Answer(" hi ")));
    EXPECT_EQ(opening.request(), "< open vcan0 >");
}

// All answers but the last are accepted; the last must be refused. stepName() then names the step
// that was waiting for it. For example, a second " hi " after the greeting fails at "open vcan0".
// A failed opening is never done().
TEST(Opening, FailsAtTheStepAnsweredWrongly)
{
    struct Case {
        std::vector<const char*> answers; // the last one is wrong
        const char* stepName;
    };
    const Case cases[] = {
        {{" ok "}, "greeting"},
        {{" frame 123 1.000000 11 "}, "greeting"},
        {{" hi ", " error could not open bus "}, "open vcan0"},
        {{" hi ", " hi "}, "open vcan0"},
        {{" hi ", " ok ", " error unknown command "}, "rawmode"},
        {{" hi ", " ok ", " echo "}, "rawmode"},
    };
    for (const Case& c : cases) {
        Opening opening("vcan0");
        // i + 1 < size stops before the last answer, which is checked on its own below.
        for (std::size_t i = 0; i + 1 < c.answers.size(); ++i) {
            ASSERT_TRUE(opening.answer(Answer(c.answers[i])));
        }
        EXPECT_FALSE(opening.answer(Answer(c.answers.back()))) << c.stepName;
        EXPECT_EQ(opening.stepName(), c.stepName);
        EXPECT_FALSE(opening.done());
    }
}

// The constructor takes the bus, the mode and whether to ask for extensions. BCM mode sends no
// mode switch, so the ok to open (or to extensions) finishes it. An error in answer to extensions
// still moves on to the mode switch.
TEST(Opening, ExtensionsAndEveryMode)
{
    using Mode = Opening::Mode;
    struct Case {
        Mode mode;
        bool extensions;
        std::vector<std::pair<const char*, const char*>> steps; // answer, then request
    };
    const Case cases[] = {
        {Mode::Raw,
         true,
         {{" hi ", "< open b >"}, {" ok ", "< extensions >"}, {" ok ", "< rawmode >"}}},
        // a real socketcand has no extensions and says so; the client goes on
        {Mode::Raw,
         true,
         {{" hi ", "< open b >"},
          {" ok ", "< extensions >"},
          {" error unknown command ", "< rawmode >"}}},
        {Mode::Bcm, true, {{" hi ", "< open b >"}, {" ok ", "< extensions >"}}},
        {Mode::Bcm, false, {{" hi ", "< open b >"}}},
        {Mode::Control, false, {{" hi ", "< open b >"}, {" ok ", "< controlmode >"}}},
    };
    for (const Case& c : cases) {
        Opening opening("b", c.mode, c.extensions);
        for (const auto& [answer, request] : c.steps) {
            ASSERT_TRUE(opening.answer(Answer(answer))) << answer;
            EXPECT_EQ(opening.request(), request);
        }
        // Every case ends one answer short, so the final ok must be what makes the opening done.
        EXPECT_FALSE(opening.done());
        ASSERT_TRUE(opening.answer(Answer(" ok ")));
        EXPECT_TRUE(opening.done()) << c.steps.back().second;
    }
    // the mode's refusal fails the opening at that step
    Opening control("b", Mode::Control);
    for (const char* answer : {" hi ", " ok "}) {
        ASSERT_TRUE(control.answer(Answer(answer)));
    }
    // Unlike the extensions step, the mode switch treats an error as a failure.
    EXPECT_FALSE(control.answer(Answer(" error unknown command ")));
    EXPECT_EQ(control.stepName(), "controlmode");
    Opening asked("b", Mode::Raw, true);
    for (const char* answer : {" hi ", " ok "}) {
        ASSERT_TRUE(asked.answer(Answer(answer)));
    }
    // A frame in answer to extensions fails the opening, though an error there did not.
    EXPECT_FALSE(asked.answer(Answer(" frame 123 1.000000 11 ")));
    EXPECT_EQ(asked.stepName(), "extensions");
}

// A node declares its controller before the open and asks for error frames
// after the extensions; a server that refuses either says so with an error,
// which the opening takes and remembers.
TEST(Opening, DeclaresTheNodeAndAsksForErrors)
{
    // A nonzero bitrate sends the B message, and a listen-only node sends the C message, both
    // before open. A nonzero error mask sends "errors ... counters" after extensions, because
    // askErrors was given true. With a bitrate of 0 and no listen-only, nothing is declared, as in
    // the last case.
    struct Case {
        std::uint32_t bitrate;
        bool listenOnly;
        std::uint32_t errors;
        std::vector<std::pair<const char*, const char*>> steps; // answer, then request
        // Expected result of refused(): true when a declared setting drew an error. In the last
        // case only the errors request was refused, and refused() stays false.
        bool refused;
    };
    const Case cases[] = {
        {500000,
         true,
         0x1FFFFFFF,
         {{" hi ", "< b B 500000 0 0 0 0 0 0 0 >"},
          {" ok ", "< b C 1 0 0 >"},
          {" ok ", "< open b >"},
          {" ok ", "< extensions >"},
          {" ok ", "< errors 1FFFFFFF counters >"},
          {" ok ", "< rawmode >"}},
         false},
        {125000,
         false,
         0,
         {{" hi ", "< b B 125000 0 0 0 0 0 0 0 >"},
          {" ok ", "< open b >"},
          {" ok ", "< extensions >"}},
         false},
        {0, true, 0, {{" hi ", "< b C 1 0 0 >"}, {" ok ", "< open b >"}}, false},
        // a real socketcand: neither the setting nor the errors are known
        {250000,
         false,
         0x1FFFFFFF,
         {{" hi ", "< b B 250000 0 0 0 0 0 0 0 >"},
          {" error configuring interface b ", "< open b >"},
          {" ok ", "< extensions >"},
          {" error unknown command ", "< errors 1FFFFFFF counters >"},
          {" error unknown command ", "< rawmode >"}},
         true},
        // the errors alone refused: nothing declared was
        {0,
         false,
         0x1FFFFFFF,
         {{" hi ", "< open b >"},
          {" ok ", "< extensions >"},
          {" ok ", "< errors 1FFFFFFF counters >"},
          {" error unknown command ", "< rawmode >"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.front().second);
        Opening opening("b", Opening::Mode::Raw, true);
        opening.declare(c.bitrate, c.listenOnly);
        opening.askErrors(c.errors, true);
        for (const auto& [answer, request] : c.steps) {
            ASSERT_TRUE(opening.answer(Answer(answer))) << answer;
            EXPECT_EQ(opening.request(), request);
        }
        EXPECT_EQ(opening.refused(), c.refused);
        // Only cases whose steps reach the rawmode request are finished with an ok. The second
        // ends at extensions, the third at open.
        if (c.steps.back().second == std::string("< rawmode >")) {
            ASSERT_TRUE(opening.answer(Answer(" ok ")));
            EXPECT_TRUE(opening.done());
        }
        // a new connection starts with nothing refused yet
        opening.restart();
        EXPECT_FALSE(opening.refused());
        ASSERT_TRUE(opening.answer(Answer(" hi ")));
        EXPECT_EQ(opening.request(), c.steps.front().second);
    }
    // the declaration, once taken back, is no longer sent
    Opening opening("b");
    // declare(0, false) takes the earlier declaration back, so open follows the greeting directly.
    opening.declare(500000, true);
    opening.declare(0, false);
    ASSERT_TRUE(opening.answer(Answer(" hi ")));
    EXPECT_EQ(opening.request(), "< open b >");
    // anything but ok or error in answer to a setting fails the opening there
    opening.declare(500000, false);
    opening.restart();
    ASSERT_TRUE(opening.answer(Answer(" hi ")));
    EXPECT_FALSE(opening.answer(Answer(" frame 123 1.000000 11 ")));
    EXPECT_EQ(opening.stepName(), "bitrate");
}

} // namespace
} // namespace socketcand
