/*
 * Acts as a loopback server speaking in "< ... >" messages. A background thread accepts clients,
 * greets each with "< hi >", records every message and answers it. Test threads queue broadcasts,
 * drops and the stop through fields guarded by mutex_, then write a byte to the wake pipe so the
 * thread's poll returns at once. Clients are only appended, never removed, so indices into
 * clients_ stay valid; a closed client keeps its record with socket -1.
 */
#include "tests/native/fake_socketcand.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvantis::testing {

FakeSocketcand::FakeSocketcand(Settings settings) : settings_(settings)
{
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads
    // back; on any failure no thread is started.
    if (listener_ < 0 || pipe(wake_) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

FakeSocketcand::~FakeSocketcand()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        // Wakes the poll so run sees stopping_ now; joining before the descriptors are closed
        // keeps the thread off closed ones.
        [[maybe_unused]] const ssize_t written = write(wake_[1], "x", 1);
        thread_.join();
    }
    for (const Client& client : clients_) {
        if (client.socket >= 0) {
            close(client.socket);
        }
    }
    for (const int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::string FakeSocketcand::address() const
{
    return "127.0.0.1:" + std::to_string(port_) + "/vcan0";
}

// One list per client ever accepted, closed ones included, in accept order.
std::vector<std::vector<std::string>> FakeSocketcand::received() const
{
    const std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> all;
    for (const Client& client : clients_) {
        all.push_back(client.received);
    }
    return all;
}

bool FakeSocketcand::waitForRawMode(std::size_t count) const
{
    std::unique_lock lock(mutex_);
    // True once at least count clients with open sockets are in raw mode; onBytes and each pass of
    // run notify, and the wait gives up after two seconds.
    return changed_.wait_for(lock, std::chrono::seconds(2), [&] {
        std::size_t raw = 0;
        for (const Client& client : clients_) {
            raw += client.raw && client.socket >= 0 ? 1 : 0;
        }
        return raw >= count;
    });
}

void FakeSocketcand::sendToAll(const std::string& text)
{
    {
        const std::lock_guard lock(mutex_);
        // Delivered on run's next pass only to clients in raw mode at that moment; others never
        // see this text.
        outbox_.push_back(text);
    }
    [[maybe_unused]] const ssize_t written = write(wake_[1], "x", 1);
}

void FakeSocketcand::dropAll()
{
    {
        const std::lock_guard lock(mutex_);
        dropping_ = true;
    }
    [[maybe_unused]] const ssize_t written = write(wake_[1], "x", 1);
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
// test process.
void FakeSocketcand::reply(Client& client, const std::string& text)
{
    // Small answers on a loopback socket: written whole.
    [[maybe_unused]] const ssize_t written =
        send(client.socket, text.data(), text.size(), MSG_NOSIGNAL);
}

void FakeSocketcand::onBytes(Client& client, const char* data, std::size_t size)
{
    client.partial.append(data, size);
    std::size_t end = 0;
    // Each '>' ends a message, and everything up to it is consumed; the body lies between the
    // first '<' and that '>', or is empty when no '<' comes first. For "< x B 100 >", word is "x"
    // and second is "B", so the message counts as a setting.
    while ((end = client.partial.find('>')) != std::string::npos) {
        const std::size_t start = client.partial.find('<');
        std::string body = start < end ? client.partial.substr(start + 1, end - start - 1) : "";
        client.partial.erase(0, end + 1);
        while (!body.empty() && body.front() == ' ') {
            body.erase(0, 1);
        }
        while (!body.empty() && body.back() == ' ') {
            body.pop_back();
        }
        client.received.push_back(body);
        const std::size_t space = body.find(' ');
        const std::string word = body.substr(0, space);
        const std::string second =
            space == std::string::npos
                ? ""
                : body.substr(space + 1, body.find(' ', space + 1) - space - 1);
        // Under Accept, a setting falls through to the checks below and gets "< ok >".
        const bool setting = second == "B" || second == "C";
        if (setting && settings_ != Settings::Accept) {
            reply(client, "< error configuring interface " + word + " >");
            if (settings_ == Settings::RefuseAndClose) {
                close(client.socket);
                client.socket = -1;
                // Returns at once so the closed socket is not written again; bytes still in
                // partial are left unhandled.
                return;
            }
        } else if (word == "send" || word == "sendrtr") {
            // frames go nowhere: the test reads what was sent
        } else if (word == "rawmode") {
            client.raw = true;
            reply(client, "< ok >");
            changed_.notify_all();
        } else {
            reply(client, "< ok >");
        }
    }
}

void FakeSocketcand::run()
{
    while (true) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<std::size_t> owners;
        std::vector<std::string> outbox;
        bool dropping = false;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // Swapping takes the whole queue, so each text is offered once and is lost for clients
            // not yet in raw mode.
            outbox.swap(outbox_);
            dropping = dropping_;
            dropping_ = false;
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                Client& client = clients_[i];
                if (client.socket < 0) {
                    continue;
                }
                if (dropping) {
                    close(client.socket);
                    client.socket = -1;
                    continue;
                }
                for (const std::string& text : outbox) {
                    if (client.raw) {
                        reply(client, text);
                    }
                }
                // owners[k] is the client index of fds[k + 2]; the first two entries are the wake
                // pipe and the listener.
                fds.push_back({client.socket, POLLIN, 0});
                owners.push_back(i);
            }
        }
        changed_.notify_all();
        if (poll(fds.data(), fds.size(), 1000) <= 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char drained[64];
            [[maybe_unused]] const ssize_t got = read(wake_[0], drained, sizeof drained);
        }
        const std::lock_guard lock(mutex_);
        if ((fds[1].revents & POLLIN) != 0) {
            const int socket = accept(listener_, nullptr, nullptr);
            if (socket >= 0) {
                clients_.push_back({socket, {}, {}, false});
                reply(clients_.back(), "< hi >");
            }
        }
        for (std::size_t k = 0; k < owners.size(); ++k) {
            Client& client = clients_[owners[k]];
            // POLLHUP and POLLERR count too, so recv reports the hang-up or the error and the
            // client is closed.
            if ((fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || client.socket < 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = recv(client.socket, buffer, sizeof buffer, 0);
            // Zero means the peer closed and a negative value an error; either way the socket is
            // closed and the record kept.
            if (got <= 0) {
                close(client.socket);
                client.socket = -1;
                continue;
            }
            onBytes(client, buffer, static_cast<std::size_t>(got));
        }
    }
}

} // namespace morvantis::testing
