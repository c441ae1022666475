// What the daemon and its tools do differently on POSIX systems and on
// Windows, in one place: requests from outside while serving, the bytes of
// standard output, the log file, waiting for a socket.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bus {

// Standard output and error carry the tools' bytes unchanged: on Windows
// without "\n" becoming "\r\n", so that a dump redirected to a file is the
// same candump log on every system. Called before anything is written.
void PrepareStandardStreams();

// The requests that reach a serving daemon from outside, handled on the
// io_context's thread: stop (SIGINT, SIGTERM; on Windows Ctrl+C and the
// console being closed) and summary (SIGUSR1; on Windows Ctrl+Break).
class ServeRequests {
public:
    ServeRequests(asio::io_context& io, std::function<void()> onStop,
                  std::function<void()> onSummary);
    ~ServeRequests();
    ServeRequests(const ServeRequests&) = delete;
    ServeRequests& operator=(const ServeRequests&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

#ifdef _WIN32
// The console's handler, which the system calls on a thread of its own for
// each event (CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, ...): true
// when a ServeRequests took it. On a close it returns once serving ended.
bool OnConsoleEvent(unsigned long type);
#endif

// Opens, binds and listens: a port that another program listens on is
// refused ("in use"), on Windows too, where a socket that allows reuse of
// its address would share it; a restarted daemon takes its port back at
// once. Throws std::system_error.
void Listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint);

// The log file, opened for appending, not inherited by child processes and
// without newline translation. -1 with errno set when it cannot be opened.
int OpenAppending(const std::string& path);
// Writes up to `size` bytes; how many, or -1 with errno set. Interrupted
// writes are retried.
std::ptrdiff_t WriteSome(int file, const char* data, std::size_t size);
void CloseFile(int file);

// Waits up to `timeoutNanos` (negative: without end) until the socket has
// something to read; true then and on an error, which the read reports.
bool WaitReadable(asio::ip::tcp::socket& socket, std::int64_t timeoutNanos);

} // namespace bus
