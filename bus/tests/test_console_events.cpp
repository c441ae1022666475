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

// The io_context is the thread that handed work must reach. Nothing queued on it runs until
// runHanded drives it, so the counters show on which thread a callback ran.
class ConsoleEvents : public testing::Test {
protected:
    // Runs what the handler hands to the daemon's thread until `done`, for
    // at most `limit`.
    template <class Done> void runHanded(Done&& done, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is checked before each pass, so a handler that hands nothing ends the loop
        // after `limit` instead of hanging. run_one_for waits at most 20 ms per pass, so the clock
        // is rechecked often.
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.run_one_for(std::chrono::milliseconds(20));
        }
    }

    asio::io_context io;
    // Without this guard an io_context with no queued work counts as stopped and run_one_for
    // returns at once, so later handed work would never run.
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
    // Raised only by the stop and summary callbacks given to ServeRequests.
    int stops = 0;
    int summaries = 0;
};

// One console event: its system type code and how many stops and summaries it must cause.
struct Event {
    const char* name;
    unsigned long type;
    int stops;
    int summaries;
};

// Names the row in failure messages instead of printing its bytes.
void PrintTo(const Event& event, std::ostream* out)
{
    *out << event.name;
}

class ConsoleEvent : public ConsoleEvents, public testing::WithParamInterface<Event> {};

TEST_P(ConsoleEvent, ReachesTheDaemonsThread)
{
    const bus::ServeRequests requests(
        io, [&] { ++stops; }, [&] { ++summaries; });
    bool handled = false;
    // The handler is called from a fresh thread, as the system calls it. The join comes before the
    // checks, so `handled` is read only after it was written.
    std::thread system([&] { handled = bus::OnConsoleEvent(GetParam().type); });
    system.join();
    EXPECT_TRUE(handled);
    // io has not been run yet, so a nonzero count here means the callback ran directly on the
    // calling thread.
    EXPECT_EQ(stops + summaries, 0) << "ran on the system's thread";
    runHanded([&] { return stops + summaries != 0; }, std::chrono::seconds(5));
    EXPECT_EQ(stops, GetParam().stops);
    EXPECT_EQ(summaries, GetParam().summaries);
}

// Ctrl+C must cause exactly one stop and Ctrl+Break exactly one summary. The name generator makes
// each row's name the test's name.
INSTANTIATE_TEST_SUITE_P(Events, ConsoleEvent,
                         testing::Values(Event{"CtrlC", CTRL_C_EVENT, 1, 0},
                                         Event{"CtrlBreak", CTRL_BREAK_EVENT, 0, 1}),
                         [](const testing::TestParamInfo<Event>& row) { return row.param.name; });

TEST_F(ConsoleEvents, CloseReturnsOnceServingEnded)
{
    std::atomic<bool> returned{false};
    std::thread system;
    {
        const bus::ServeRequests requests(
            io, [&] { ++stops; }, [&] { ++summaries; });
        // `returned` is set only once the handler has come back, which the checks below watch.
        system = std::thread([&] {
            EXPECT_TRUE(bus::OnConsoleEvent(CTRL_CLOSE_EVENT));
            returned = true;
        });
        runHanded([&] { return stops != 0; }, std::chrono::seconds(5));
        EXPECT_EQ(stops, 1);
        // Gives a handler that does not block 300 ms to return, so the check below would catch it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(returned) << "the system would end the process before the summary";
    }
    // Leaving the scope destroyed `requests`, which must let the blocked handler return. The join
    // waits for it.
    system.join();
    EXPECT_TRUE(returned);
}

TEST_F(ConsoleEvents, WithoutServingTheSystemHandlesThem)
{
    {
        const bus::ServeRequests requests(
            io, [&] { ++stops; }, [&] { ++summaries; });
    }
    // With `requests` gone, the handler returns false, leaving the event to the system's own
    // handling.
    EXPECT_FALSE(bus::OnConsoleEvent(CTRL_C_EVENT));
    EXPECT_FALSE(bus::OnConsoleEvent(CTRL_BREAK_EVENT));
    // Runs io for 200 ms with a condition that never ends the loop, so anything handed would run
    // and show in the counts.
    runHanded([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(stops + summaries, 0);
}

} // namespace
