// A socketcand server the test scripts: it greets each client, answers what
// it is asked as told, records every message it gets, and sends a client
// whatever text the test gives it. For the simulated driver's network mode
// where the real daemon cannot show it: a server that refuses a setting, or
// one that reports faults the test chooses. Loopback, a free port.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvantis::testing {

class FakeSocketcand {
public:
    // How the server answers a bus setting ("< BUS B ... >", "< BUS C ... >"):
    // "< ok >"; the error alone, the connection kept; or as a real socketcand
    // that cannot apply it, the error and the connection closed.
    enum class Settings { Accept, Refuse, RefuseAndClose };

    explicit FakeSocketcand(Settings settings = Settings::Accept);
    ~FakeSocketcand();
    FakeSocketcand(const FakeSocketcand&) = delete;
    FakeSocketcand& operator=(const FakeSocketcand&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT/vcan0", as MORVANTIS_BUS takes it.
    std::string address() const;

    // The message bodies each connection sent, in order ("open vcan0"), one
    // list per connection accepted so far.
    std::vector<std::vector<std::string>> received() const;
    // Waits up to two seconds until `count` connections are in raw mode.
    bool waitForRawMode(std::size_t count) const;

    // Sends `text` to every connection in raw mode.
    void sendToAll(const std::string& text);
    // Ends every connection (the clients see the server go away).
    void dropAll();

private:
    struct Client {
        int socket = -1;
        std::vector<std::string> received;
        std::string partial;
        bool raw = false;
    };
    void run();
    void onBytes(Client& client, const char* data, std::size_t size);
    void reply(Client& client, const std::string& text);

    Settings settings_;
    int listener_ = -1;
    int wake_[2] = {-1, -1}; // a pipe that wakes the server's thread
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Client> clients_;     // every connection accepted, open or closed
    std::vector<std::string> outbox_; // for every client in raw mode
    bool dropping_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace morvantis::testing
