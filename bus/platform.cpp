#include "bus/platform.h"

#include <cerrno>
#include <fcntl.h>

#ifdef _WIN32
#include <climits>
#include <cstdio>
#include <io.h>
#include <mutex>
#include <sys/stat.h>
#include <windows.h>
#else
#include <csignal>
#include <poll.h>
#include <unistd.h>
#endif

namespace bus {

#ifdef _WIN32

void PrepareStandardStreams()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// Console events arrive on a thread of their own, which the system starts
// for each; they reach the daemon through its io_context.
struct ServeRequests::State {
    asio::io_context& io;
    std::function<void()> onStop;
    std::function<void()> onSummary;
};

namespace {

std::mutex gServingMutex;
ServeRequests::State* gServing = nullptr;
// Set when the daemon has stopped; made once and never closed, since a
// handler may still wait on it while the daemon ends.
HANDLE StoppedEvent()
{
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI ConsoleHandler(DWORD type)
{
    return OnConsoleEvent(type) ? TRUE : FALSE;
}

} // namespace

bool OnConsoleEvent(unsigned long type)
{
    {
        std::lock_guard<std::mutex> lock(gServingMutex);
        if (gServing == nullptr) {
            return false;
        }
        if (type == CTRL_BREAK_EVENT) {
            asio::post(gServing->io, gServing->onSummary);
            return true;
        }
        asio::post(gServing->io, gServing->onStop);
    }
    if (type == CTRL_C_EVENT) {
        return true;
    }
    // Closing the console, logging off, shutting down: the system ends the
    // process as soon as this returns, so it returns once the daemon has
    // stopped and written its summary (the system waits 5 seconds at most).
    WaitForSingleObject(StoppedEvent(), 4000);
    return true;
}

ServeRequests::ServeRequests(asio::io_context& io, std::function<void()> onStop,
                             std::function<void()> onSummary)
    : state_(new State{io, std::move(onStop), std::move(onSummary)})
{
    ResetEvent(StoppedEvent());
    {
        std::lock_guard<std::mutex> lock(gServingMutex);
        gServing = state_.get();
    }
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

ServeRequests::~ServeRequests()
{
    SetConsoleCtrlHandler(ConsoleHandler, FALSE);
    {
        std::lock_guard<std::mutex> lock(gServingMutex);
        gServing = nullptr;
    }
    SetEvent(StoppedEvent());
}

void Listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint)
{
    // Without SO_REUSEADDR, which on Windows would let a second daemon bind
    // the port this one listens on. Windows needs it not to take the port
    // back while old connections wait out TIME_WAIT.
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
}

int OpenAppending(const std::string& path)
{
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

std::ptrdiff_t WriteSome(int file, const char* data, std::size_t size)
{
    const unsigned int chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
    return _write(file, data, chunk);
}

void CloseFile(int file)
{
    _close(file);
}

bool WaitReadable(asio::ip::tcp::socket& socket, std::int64_t timeoutNanos)
{
    WSAPOLLFD fd{socket.native_handle(), POLLRDNORM, 0};
    // Rounded up: a wait never ends before its time.
    const std::int64_t millis = timeoutNanos / 1000000 + (timeoutNanos % 1000000 != 0 ? 1 : 0);
    const INT wait = timeoutNanos < 0 ? -1 : millis > INT_MAX ? INT_MAX : static_cast<INT>(millis);
    return WSAPoll(&fd, 1, wait) != 0;
}

#else

void PrepareStandardStreams()
{
}

struct ServeRequests::State {
    asio::signal_set signals;
    std::function<void()> onStop;
    std::function<void()> onSummary;

    void wait()
    {
        signals.async_wait([this](std::error_code error, int number) {
            if (error) {
                return;
            }
            if (number == SIGUSR1) {
                onSummary();
                wait();
                return;
            }
            onStop();
        });
    }
};

ServeRequests::ServeRequests(asio::io_context& io, std::function<void()> onStop,
                             std::function<void()> onSummary)
    : state_(new State{asio::signal_set(io, SIGINT, SIGTERM, SIGUSR1), std::move(onStop),
                       std::move(onSummary)})
{
    state_->wait();
    // A client that goes away while it is written to is an error of the
    // write, not the end of the daemon.
    std::signal(SIGPIPE, SIG_IGN);
}

ServeRequests::~ServeRequests() = default;

void Listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint)
{
    acceptor.open(endpoint.protocol());
    // A restarted daemon takes its port back while the connections of the
    // one before wait out TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
}

int OpenAppending(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::ptrdiff_t WriteSome(int file, const char* data, std::size_t size)
{
    for (;;) {
        const ssize_t written = ::write(file, data, size);
        if (written >= 0 || errno != EINTR) {
            return written;
        }
    }
}

void CloseFile(int file)
{
    ::close(file);
}

bool WaitReadable(asio::ip::tcp::socket& socket, std::int64_t timeoutNanos)
{
    pollfd fd{socket.native_handle(), POLLIN, 0};
    timespec wait{static_cast<time_t>(timeoutNanos / 1000000000),
                  static_cast<long>(timeoutNanos % 1000000000)};
    return ::ppoll(&fd, 1, timeoutNanos < 0 ? nullptr : &wait, nullptr) != 0;
}

#endif

} // namespace bus
