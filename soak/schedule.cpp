#include "soak.h"

#include <algorithm>

#include "process_usage.h"

namespace kelmor::soak {

int Soak::Live(Kind kind, const std::string& port) const {
    int count = 0;
    for (const auto& [id, client] : clients_) {
        count += client.kind == kind && client.port == port ? 1 : 0;
    }
    return count;
}

void Soak::Every(double& next, double period, const std::function<void()>& what) {
    if (Now() >= next) {
        what();
        next += period;
    }
}

void Soak::Schedule() {
    for (const char* port : kTcpPorts) {
        if (Live(Kind::Terminal, port) < 4 && Now() >= nextTerminal_[port]) {
            Open(Kind::Terminal, port);
            nextTerminal_[port] = Now() + 0.5;
        }
    }
    if (Live(Kind::Slow, "P1") == 0 && !outputBursts_["P1"].UnderWay()) {
        Open(Kind::Slow, "P1");
    }
    ScheduleOutputBursts();
    Every(nextSilent_, 5, [this] { Open(Kind::Silent, kTcpPorts[started_[2] % 2]); });
    Every(nextStalled_, 10, [this] { Open(Kind::Stalled, kTcpPorts[started_[3] % 2]); });
    if (!options_.wine) {
        Every(nextVanished_, 30, [this] { Open(Kind::Vanished, kTcpPorts[started_[4] % 2]); });
    }
    Every(nextBurst_, 180, [this] { Burst(); });
}

// A port sends its prompt at once, so a burst waits for a slow client's
// prompt a moment only; one that waits longer is not a burst a minute.
void Soak::ScheduleOutputBursts() {
    if (Now() < nextOutputBurst_) {
        return;
    }
    if (!SlowClientAwaitingPrompt()) {
        OrderOutputBursts();
        nextOutputBurst_ += kOutputBurstPeriod;
    } else if (Now() - nextOutputBurst_ > kPromptLimit) {
        report_.Break("an output burst every minute", "P1", Now(), "a slow client got no prompt in 10 s");
    }
}

bool Soak::SlowClientAwaitingPrompt() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const auto& entry) {
        return entry.second.kind == Kind::Slow && !entry.second.answered;
    });
}

// An output burst on every TCP port that has none under way; the slow
// clients it will outrun are known now.
void Soak::OrderOutputBursts() {
    for (const char* port : kTcpPorts) {
        OutputBursts& bursts = outputBursts_[port];
        if (bursts.UnderWay()) {
            continue;
        }
        ++bursts.ordered;
        for (auto& [id, client] : clients_) {
            client.outrun = client.outrun || (client.kind == Kind::Slow && client.port == port && client.answered);
        }
        host_->Order("burst " + std::string(port));
    }
}

// Connections up to the port's descriptor reserve, and a few beyond it.
void Soak::Burst() {
    int count = kWineBurst;
    if (!options_.wine) {
        const long limit = tools::SoftDescriptorLimit(host_->Pid());
        count = static_cast<int>(limit - tools::OpenDescriptors(host_->Pid())) - kDescriptorReserve + kBurstBeyondReserve;
    }
    for (int i = 0; i < count; ++i) {
        Open(Kind::Burst, "P1");
    }
}

}  // namespace kelmor::soak
