// The Windows daemon's console events, delivered as the system delivers
// them: the handler called on a thread other than the daemon's. Wine cannot
// raise Ctrl+Break, so this is where the summary on request is checked.
#include "bus/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class ConsoleEvents : public testing::Test {
protected:
    // Runs what the handler handed to the daemon's thread.
    void runHanded()
    {
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
    }

    asio::io_context io;
    int stops = 0;
    int summaries = 0;
};

struct Event {
    unsigned long type;
    int stops;
    int summaries;
};

class ConsoleEvent : public ConsoleEvents, public testing::WithParamInterface<Event> {};

TEST_P(ConsoleEvent, ReachesTheDaemonsThread)
{
    const bus::ServeRequests requests(
        io, [&] { ++stops; }, [&] { ++summaries; });
    bool handled = false;
    std::thread system([&] { handled = bus::OnConsoleEvent(GetParam().type); });
    system.join();
    EXPECT_TRUE(handled);
    EXPECT_EQ(stops + summaries, 0) << "ran on the system's thread";
    runHanded();
    EXPECT_EQ(stops, GetParam().stops);
    EXPECT_EQ(summaries, GetParam().summaries);
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleEvent,
                         testing::Values(Event{CTRL_C_EVENT, 1, 0}, Event{CTRL_BREAK_EVENT, 0, 1}));

TEST_F(ConsoleEvents, CloseReturnsOnceServingEnded)
{
    std::atomic<bool> returned{false};
    std::thread system;
    {
        const bus::ServeRequests requests(
            io, [&] { ++stops; }, [&] { ++summaries; });
        system = std::thread([&] {
            EXPECT_TRUE(bus::OnConsoleEvent(CTRL_CLOSE_EVENT));
            returned = true;
        });
        runHanded();
        EXPECT_EQ(stops, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(returned) << "the system would end the process before the summary";
    }
    system.join();
    EXPECT_TRUE(returned);
}

TEST_F(ConsoleEvents, WithoutServingTheSystemHandlesThem)
{
    {
        const bus::ServeRequests requests(
            io, [&] { ++stops; }, [&] { ++summaries; });
    }
    EXPECT_FALSE(bus::OnConsoleEvent(CTRL_C_EVENT));
    EXPECT_FALSE(bus::OnConsoleEvent(CTRL_BREAK_EVENT));
    runHanded();
    EXPECT_EQ(stops + summaries, 0);
}

} // namespace
