#include "soak.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "child_programs.h"

namespace kelmor::soak {
namespace {

uint16_t LocalPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

}  // namespace

// A socket of the kind's, connecting to the port without waiting; -1 when
// none could be made.
int Soak::ConnectClientSocket(Kind kind, const std::string& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_.Break("the soak can make its clients", "soak", Now(), std::strerror(errno));
        return -1;
    }
    if (kind == Kind::Slow || kind == Kind::Stalled) {
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(tcpPorts_[port]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

void Soak::Open(Kind kind, const std::string& port) {
    const int fd = ConnectClientSocket(kind, port);
    if (fd < 0) {
        return;
    }
    Client client;
    client.id = nextClientId_++;
    client.kind = kind;
    client.fd = fd;
    client.port = port;
    client.started = Now();
    client.leaveAt = client.started + Lifetime(kind);
    client.nextType = client.started + 1;
    client.localPort = LocalPort(fd);
    AddWatch(fd, client.id, EPOLLIN | EPOLLOUT);
    ++started_[static_cast<int>(kind)];
    clients_.emplace(client.id, std::move(client));
}

double Soak::Lifetime(Kind kind) {
    switch (kind) {
        case Kind::Terminal: return 5 + static_cast<double>(random_() % 20);
        case Kind::Slow: return 40;
        case Kind::Silent: return 25;
        case Kind::Stalled: return 30;
        case Kind::Vanished: return 1e9;  // until the end
        case Kind::Burst: return 20;
    }
    return 10;
}

void Soak::Serve(Client& client, uint32_t events) {
    if (client.phase == Client::Phase::Connecting && (events & EPOLLOUT) != 0) {
        client.phase = Client::Phase::Login;
        // A silent client reads nothing and a slow one reads on its own
        // clock: watching their input would wake the loop without end.
        const bool watched = client.kind != Kind::Silent && client.kind != Kind::Slow;
        ChangeWatch(client, watched ? static_cast<uint32_t>(EPOLLIN) : 0u);
    }
    if ((events & EPOLLIN) != 0 && client.reading) {
        Receive(client, 65536);
    }
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && client.fd >= 0 && !(events & EPOLLIN)) {
        Dropped(client, "connection reset");
    }
}

void Soak::Receive(Client& client, size_t most) {
    char buffer[65536];
    const ssize_t got = recv(client.fd, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
    if (got > 0) {
        Consume(client, buffer, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        Dropped(client, got == 0 ? "closed by the port" : std::strerror(errno));
    }
}

// The port closed on a client; for a well-behaved one that breaks a promise.
void Soak::Dropped(Client& client, const std::string& how) {
    if (!client.answered && client.kind == Kind::Burst) {
        ++refused_;
    } else if (client.outrun) {
        ++slowDroppedByBursts_;
    } else if (Checked(client.kind) && client.phase != Client::Phase::Connecting) {
        report_.Break("a well-behaved client is never dropped", client.port, Now(),
                      std::string(kKindNames[static_cast<int>(client.kind)]) + " client " + how);
    }
    ++droppedByPort_[static_cast<int>(client.kind)];
    Close(client);
}

void Soak::Consume(Client& client, const char* data, size_t size) {
    while (size > 0 && (client.phase == Client::Phase::Login || client.phase == Client::Phase::Password)) {
        const std::string prompt = client.phase == Client::Phase::Login ? "login: " : "password: ";
        const size_t take = std::min(size, prompt.size() - client.prompt.size());
        client.prompt.append(data, take);
        data += take;
        size -= take;
        if (prompt.compare(0, client.prompt.size(), client.prompt) != 0) {
            report_.Break("a client gets \"login: \", then \"password: \", then the output", client.port, Now(),
                          "got \"" + client.prompt + "\"");
            Close(client);
            return;
        }
        if (client.prompt.size() == prompt.size()) {
            client.answered = true;
            Answer(client);
        }
    }
    if (size > 0 && client.stream) {
        if (const std::string problem = client.stream->Feed(data, size); !problem.empty()) {
            report_.Break("a well-behaved client gets every byte in order", client.port, Now(), problem);
        }
    }
}

void Soak::Answer(Client& client) {
    const bool password = client.phase == Client::Phase::Password;
    const std::string answer = password ? "secret\r" : "robot\r";
    send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    client.prompt.clear();
    client.phase = password ? Client::Phase::Streaming : Client::Phase::Password;
    if (password) {
        client.stream = std::make_unique<RecordStream>(client.port);
        host_->Order("mark " + std::to_string(client.id));
    }
}

// Timed behaviour of one client; false when it is to go.
bool Soak::Tend(Client& client, double now) {
    if (client.fd < 0) {
        return false;
    }
    if (client.kind == Kind::Slow && client.phase != Client::Phase::Connecting && now >= client.nextRead) {
        Receive(client, 512);
        client.nextRead = now + 0.1;
    }
    if (client.fd < 0) {
        return false;
    }
    if (client.outrun) {
        return AwaitDrop(client, now);
    }
    TendMisbehaviour(client, now);
    if (now >= client.leaveAt && client.phase != Client::Phase::Leaving) {
        return BeginLeaving(client, now);
    }
    return client.phase != Client::Phase::Leaving || !Left(client, now);
}

// What a streaming client of its kind does next: a stalled one stops
// reading, a vanished one vanishes, a terminal types a line.
void Soak::TendMisbehaviour(Client& client, double now) {
    const bool streaming = client.phase == Client::Phase::Streaming;
    if ((client.kind == Kind::Stalled && streaming && now - client.started > 1 && client.reading) ||
        (client.kind == Kind::Vanished && streaming && now - client.started > 2 && !client.vanished)) {
        StopReading(client);
    }
    if (client.kind == Kind::Terminal && streaming && now >= client.nextType &&
        Type(client.port, client.id, client.fd, false)) {
        client.nextType = now + 0.5 + static_cast<double>(random_() % 2000) / 1000;
    }
}

// An outrun slow client stays until the port drops it; false when its
// burst has been over for 10 s: the port closed its end by then, or it
// broke the promise.
bool Soak::AwaitDrop(Client& client, double now) {
    if (client.dropDeadline == 0 || now < client.dropDeadline) {
        return true;
    }
    if (PortClosed(client)) {
        Dropped(client, "closed by the port");
        return false;
    }
    report_.Break("a slow reader that an output burst outruns is dropped, not waited for", client.port, now,
                  "a slow client that had its prompt before the burst was still connected 10 s after it");
    ShowConnection(client);
    return false;
}

// Whether the port's end of the client's connection is closed. The client
// may not know yet: after a close the system still hands it what was sent
// before, and to a client with a 4 KiB window that may take longer than the
// soak waits (the sender probes a nearly closed window less and less often).
bool Soak::PortClosed(const Client& client) {
    const std::string ends = "( sport = :" + std::to_string(tcpPorts_.at(client.port)) +
                             " and dport = :" + std::to_string(client.localPort) + " )";
    std::string output;
    return tools::RunQuietly({"ss", "-Htn", "state", "established", ends}, output) &&
           output.find_first_not_of(" \n") == std::string::npos;
}

// Both ends of a client's connection as the system sees them (queues,
// windows, timers), on standard error: what a broken promise leaves to read.
void Soak::ShowConnection(const Client& client) {
    const std::string local = std::to_string(client.localPort);
    std::string output;
    tools::RunQuietly({"ss", "-tnoi", "state", "all", "( sport = :" + local + " or dport = :" + local + " )"}, output);
    std::fprintf(stderr, "kelmor-soak: %s client %d's connection from port %s:\n%s", client.port.c_str(), client.id,
                 local.c_str(), output.c_str());
}

// The client's connection as the firewall set names it.
std::string Soak::Connection(const Client& client) {
    return std::to_string(client.localPort) + " . " + std::to_string(tcpPorts_[client.port]);
}

void Soak::StopReading(Client& client) {
    client.reading = false;
    ChangeWatch(client, 0);
    if (client.kind == Kind::Vanished) {
        client.vanished = Nft("add element inet kelmor_soak vanished { " + Connection(client) + " }");
    }
}

// A checked client stays until it has every record answered so far and
// its typed line has arrived; the others go at once.
bool Soak::BeginLeaving(Client& client, double now) {
    if (!Checked(client.kind) || client.phase != Client::Phase::Streaming) {
        return false;
    }
    client.phase = Client::Phase::Leaving;
    client.lastRequired = lastAnswered_[client.port];
    client.leaveDeadline = now + kCatchUpLimit;
    return true;
}

bool Soak::HoldsTyping(const Client& client) const {
    auto pending = typing_.find(client.port);
    return pending != typing_.end() && pending->second.holder == client.id;
}

bool Soak::Left(Client& client, double now) {
    const bool caughtUp = client.stream->Last() >= client.lastRequired;
    if (!(caughtUp && !HoldsTyping(client)) && now < client.leaveDeadline + (HoldsTyping(client) ? kTypedInputLimit : 0)) {
        return false;
    }
    if (!caughtUp) {
        report_.Break("a well-behaved client gets every byte in order", client.port, now,
                      "records up to " + std::to_string(client.lastRequired) + " were answered, the client got " +
                          std::to_string(client.stream->Last()) + " within 10 s");
    }
    const uint64_t first = client.firstRequired.value_or(0);
    if (first != 0 && first <= client.lastRequired && (client.stream->First() == 0 || client.stream->First() > first)) {
        report_.Break("a well-behaved client gets every byte written after its login", client.port, now,
                      "record " + std::to_string(first) + " was written after the login, the client's first was " +
                          std::to_string(client.stream->First()));
    }
    CountChecked(*client.stream);
    return true;
}

void Soak::CountChecked(const RecordStream& stream) {
    clientChecked_ += stream.Bytes();
    burstChecked_ += stream.BurstBytes();
}

void Soak::Close(Client& client) {
    if (client.fd < 0) {
        return;
    }
    const linger reset{1, 0};  // what is unread is dropped, not lingered over
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (client.vanished) {
        Nft("delete element inet kelmor_soak vanished { " + Connection(client) + " }");
    }
    close(client.fd);
    client.fd = -1;
    if (client.stream && client.phase != Client::Phase::Leaving) {
        CountChecked(*client.stream);
    }
    if (auto pending = typing_.find(client.port); pending != typing_.end() && pending->second.holder == client.id) {
        typing_.erase(pending);  // a line that went with its typist counts for nothing
    }
}

}  // namespace kelmor::soak
