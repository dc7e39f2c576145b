/*
 * Drives a timed request load against every port task the host lists. Load builds one PortLoad per
 * task, and Run loops until a stop: it issues requests to the ports in turn at the plan's rate,
 * toggles connect and disconnect on the TELNET ports, obeys orders from standard input, and drains
 * deliveries. Each port keeps at most one write or unknown-code request in flight, plus one
 * pending one-byte read that is reissued each time it completes. Writes made while a port is
 * connected go into its mirrored set and are matched against the copies the host keeps. At the end
 * the load waits a bounded time for answers and copies, reports totals per port, then asks the
 * host to stop.
 */
#include "load_program.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "controller_task.h"
#include "host_platform.h"
#include "kernel.h"
#include "load_record.h"
#include "orders.h"
#include "runtime/packet.h"

namespace kelmor::host {
namespace {

using Clock = std::chrono::steady_clock;
using runtime::Kernel;
using runtime::Op;

// Each toggle flips the state, so one full connect-and-leave cycle of a TELNET port takes two
// periods, 6 seconds.
constexpr auto kTelnetPeriod = std::chrono::seconds(3);
constexpr auto kSettleLimit = std::chrono::seconds(30);  // for answers still due when the load stops
// Settle ends once no copy has arrived for this long, so each late copy restarts the wait.
constexpr auto kCopiesQuiet = std::chrono::milliseconds(300);
constexpr uint64_t kUnknownEvery = 20;  // every 20th request of a port carries an unknown code
// Indexed by requests / kUnknownEvery modulo 5: request 20 sends 25, 40 sends 99, 60 sends 200, 80
// sends 255 and 100 sends 0.
constexpr uint8_t kUnknownCodes[] = {0, 25, 99, 200, 255};
constexpr uint64_t kBurstWrites = 64;  // of the largest size: 4 MiB less 64 bytes

// One outstanding write or unknown-code request of a port, cleared by Done once it is answered or
// its answer is lost.
struct InFlight {
    Packet* packet;
    uint64_t number;  // the record's number; 0 for an unknown code
    uint8_t code;
    bool burst;
    // The length of the data sent; an answer counts as ok only when its actual equals this and its
    // status is 0.
    uint16_t expectedActual;
    Clock::time_point issued;
    uint64_t failedSends;  // the port task's injected send failures at the time
};

// Per-port state and the counters Report prints at the end.
struct PortLoad {
    uint8_t task = 0;
    std::string name;
    bool telnet = false;
    uint64_t requests = 0;
    // Records are numbered from 1, so nextRecord - 1 is the count written and the value AnswerMark
    // logs.
    uint64_t nextRecord = 1;
    std::optional<InFlight> inFlight;
    uint64_t burstLeft = 0;   // writes of the burst under way still to make
    uint64_t burstFirst = 0;  // its first record
    // Null when the read could not be created or requested.
    Packet* read = nullptr;
    bool connected = false;
    std::set<uint64_t> mirrored;  // records written while connected, copy not yet seen
    uint64_t lastCopy = 0;
    uint64_t held = 0;  // turns skipped: the previous request was still unanswered, or a burst under way
    uint64_t answered = 0;
    uint64_t lost = 0;  // answers an injected send failure took
    uint64_t copies = 0;
    uint64_t missingCopies = 0;
    uint64_t wrongCopies = 0;
};

class Load {
public:
    // period_ is the gap between issues over all ports: rate 100 gives 10 ms, so with 4 ports each
    // one gets a turn every 40 ms.
    Load(HostContext& host, const LoadPlan& plan) : host_(host), period_(std::chrono::duration_cast<Clock::duration>(
                                                                       std::chrono::duration<double>(1.0 / plan.rate))) {
        for (int task : host.Tasks()) {
            const auto number = static_cast<uint8_t>(task);
            const bool telnet =
                std::find(plan.telnetPorts.begin(), plan.telnetPorts.end(), number) != plan.telnetPorts.end();
            PortLoad port;
            port.task = number;
            port.name = PortName(number);
            port.telnet = telnet;
            ports_.push_back(std::move(port));
        }
    }

    void Run(Orders& orders) {
        // Every Request and Await below acts as kLoadTask, so the thread is attached under that
        // task first.
        Kernel::Get().AttachThread(kLoadTask, "load");
        host_.KeepCopies();
        for (PortLoad& port : ports_) {
            IssueRead(port);
        }
        auto nextIssue = Clock::now();
        auto nextTelnet = Clock::now() + kTelnetPeriod;
        size_t turn = 0;
        // StopOrdered turns true on a "stop" line or at the end of standard input.
        while (!host_.Stopping() && !orders.StopOrdered()) {
            const auto now = Clock::now();
            // Catches up on every period that has passed, so a slow pass issues several requests
            // at once, taking ports in order 0, 1, 2, 0, ... for three ports.
            for (; nextIssue <= now; nextIssue += period_) {
                Issue(ports_[turn++ % ports_.size()]);
            }
            if (now >= nextTelnet) {
                ToggleTelnet();
                // Advancing from the previous deadline rather than from now keeps the toggles on a
                // fixed schedule.
                nextTelnet += kTelnetPeriod;
            }
            Obey(orders);
            ContinueBursts();
            Receive(std::chrono::milliseconds(1));
        }
        // Settle runs before Report so that late answers and copies are counted, and the host is
        // asked to stop only after the report.
        Settle();
        Report();
        RequestStop();
    }

private:
    // "mark ID" and "burst PORT"; anything else is ignored.
    void Obey(Orders& orders) {
        for (const std::string& line : orders.Take()) {
            // rfind at position 0 tests for a prefix; substr skips the 5 characters of "mark ".
            if (line.rfind("mark ", 0) == 0) {
                AnswerMark(line.substr(5));
            } else if (line.rfind("burst ", 0) == 0) {
                BeginBurst(line.substr(6));
            }
        }
    }

    // Each port's nextRecord is the number its next write will take.
    void AnswerMark(const std::string& id) {
        JsonLine line = JsonLine().Field("event", "mark").Field("id", id);
        for (const PortLoad& port : ports_) {
            line.Field(port.name, static_cast<int64_t>(port.nextRecord));
        }
        host_.Log(line, "[load] mark " + id);
    }

    // A port not loaded is ignored, and a burst on a port that has one under
    // way already is not stacked.
    void BeginBurst(const std::string& name) {
        for (PortLoad& port : ports_) {
            // A steady request in flight does not block a burst; ContinueBursts holds the first
            // burst write until that request is done.
            if (port.name == name && !BurstUnderWay(port)) {
                port.burstLeft = kBurstWrites;
                port.burstFirst = port.nextRecord;
            }
        }
    }

    // A burst is still under way after its last write is sent, while that write awaits its answer,
    // hence the check on inFlight.
    static bool BurstUnderWay(const PortLoad& port) {
        return port.burstLeft > 0 || (port.inFlight && port.inFlight->burst);
    }

    // The next write of each burst goes as soon as the port answered the
    // previous request.
    void ContinueBursts() {
        for (PortLoad& port : ports_) {
            // burstLeft drops only when the write was sent, so a failed allocation or request is
            // retried on the next pass.
            if (port.burstLeft > 0 && !port.inFlight && Write(port, RecordSize::Burst)) {
                --port.burstLeft;
            }
        }
    }

    void IssueRead(PortLoad& port) {
        // A one-byte buffer; the read completes when the port has input.
        Packet* read = Kernel::Get().NewRequest(F_READ, {}, 1);
        if (read != nullptr) {
            read->length = 1;
            if (Kernel::Get().Request(kLoadTask, port.task, read) == 0) {
                port.read = read;
                return;
            }
            ReleasePacket(read);
        }
        port.read = nullptr;
    }

    // A busy turn is counted in held and skipped, not queued, so slow answers lower the real rate
    // below the plan's.
    void Issue(PortLoad& port) {
        if (port.inFlight || port.burstLeft > 0) {
            ++port.held;
            return;
        }
        ++port.requests;
        // An unknown-code request takes no record number, so the records stay consecutive.
        if (port.requests % kUnknownEvery == 0) {
            Send(port, kUnknownCodes[(port.requests / kUnknownEvery) % std::size(kUnknownCodes)], 0, {}, false);
        } else {
            Write(port, RecordSize::Steady);
        }
    }

    // The port's next record; false when it could not be sent.
    bool Write(PortLoad& port, RecordSize size) {
        const uint64_t number = port.nextRecord;
        if (!Send(port, F_WRITE, number, LoadRecord(port.name, number, size), size == RecordSize::Burst)) {
            return false;
        }
        ++port.nextRecord;
        if (port.connected) {
            port.mirrored.insert(number);
        }
        return true;
    }

    bool Send(PortLoad& port, uint8_t code, uint64_t number, const std::string& data, bool burst) {
        Packet* packet = Kernel::Get().NewRequest(code, data);
        if (packet == nullptr) {
            return false;
        }
        // The count is read before the request, so any send failure counted after it is taken as
        // this request's.
        const uint64_t failedSends = Kernel::Get().Failed(Op::SendPacket, port.task);
        if (Kernel::Get().Request(kLoadTask, port.task, packet) != 0) {
            ReleasePacket(packet);
            return false;
        }
        port.inFlight =
            InFlight{packet, number, code, burst, static_cast<uint16_t>(data.size()), Clock::now(), failedSends};
        return true;
    }

    void ToggleTelnet() {
        for (PortLoad& port : ports_) {
            if (!port.telnet) {
                continue;
            }
            // connected flips only when the request was accepted; after a failure the same order
            // is tried again next period.
            Packet* packet = Kernel::Get().NewRequest(port.connected ? F_DISCON : F_CONNECT);
            if (packet != nullptr && Kernel::Get().Request(kLoadTask, port.task, packet) == 0) {
                port.connected = !port.connected;
            } else if (packet != nullptr) {
                ReleasePacket(packet);
            }
        }
    }

    void Receive(std::chrono::milliseconds wait) {
        // Only the first Await waits; the rest drain with no wait until nothing is left.
        for (auto delivery = Kernel::Get().Await(kLoadTask, wait); delivery;
             delivery = Kernel::Get().Await(kLoadTask, std::chrono::milliseconds(0))) {
            Take(*delivery);
        }
        NoteLostAnswers();
        CheckCopies();
    }

    // An answer is matched by its sender as well as its address: a packet
    // whose answer an injected failure took is given back to the runtime,
    // which may hand its address to the next request to another port before
    // the loss is noted.
    void Take(const runtime::Delivery& delivery) {
        Packet* packet = delivery.packet;
        for (PortLoad& port : ports_) {
            if (port.task != delivery.sender) {
                continue;
            }
            // Logs the input byte when one came and issues a new read.
            if (packet == port.read) {
                if (packet->actual > 0) {
                    host_.Log(JsonLine().Field("event", "input").Field("port", port.name)
                                  .Field("byte", int64_t{packet->buffer[0]}),
                              "[load] " + port.name + " input " + std::to_string(packet->buffer[0]));
                }
                ReleasePacket(packet);
                IssueRead(port);
                return;
            }
            if (port.inFlight && packet == port.inFlight->packet) {
                Answered(port, *packet);
                ReleasePacket(packet);
                return;
            }
        }
        ReleasePacket(packet);  // not ours: nothing else is in flight
    }

    void Answered(PortLoad& port, const Packet& packet) {
        const InFlight& request = *port.inFlight;
        // Latency from the moment Send recorded the request.
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - request.issued).count();
        // A 120-byte record answered with status 0 and actual 120 is ok; an unknown code sends no
        // data, so it expects actual 0.
        const bool ok = packet.status == 0 && packet.actual == request.expectedActual;
        JsonLine line = JsonLine().Field("event", "answer").Field("port", port.name);
        line.Field("request", int64_t{request.code}).Field("record", static_cast<int64_t>(request.number))
            .Field("status", int64_t{packet.status}).Field("actual", int64_t{packet.actual})
            .Field("us", static_cast<int64_t>(micros)).Field("ok", ok);
        if (request.burst) {
            line.Field("burst", true);
        }
        host_.Log(line, "[load] " + port.name + " answered request " + std::to_string(request.code) + " in " +
                            std::to_string(micros) + " us");
        ++port.answered;
        Done(port);
    }

    // The request in flight is done with, answered or its answer lost; the
    // last of a burst ends it.
    void Done(PortLoad& port) {
        // burstLeft reaches 0 once the last write is sent, so only the answer to the 64th write,
        // or its loss, has burstLeft 0 here.
        if (port.inFlight->burst && port.burstLeft == 0) {
            host_.Log(JsonLine().Field("event", "burst-end").Field("port", port.name)
                          .Field("first", static_cast<int64_t>(port.burstFirst))
                          .Field("last", static_cast<int64_t>(port.inFlight->number)),
                      "[load] " + port.name + " burst of records " + std::to_string(port.burstFirst) + " to " +
                          std::to_string(port.inFlight->number) + " written");
        }
        port.inFlight.reset();
    }

    // An answer whose send an injection made fail never comes; the port task
    // gave the packet back to the runtime.
    void NoteLostAnswers() {
        for (PortLoad& port : ports_) {
            // A failure count above the one noted at send time means this request's answer was
            // dropped.
            if (port.inFlight && Kernel::Get().Failed(Op::SendPacket, port.task) > port.inFlight->failedSends) {
                host_.Log(JsonLine().Field("event", "answer-lost").Field("port", port.name)
                              .Field("request", int64_t{port.inFlight->code})
                              .Field("record", static_cast<int64_t>(port.inFlight->number)),
                          "[load] " + port.name + " lost an answer to an injected send failure");
                ++port.lost;
                Done(port);
            }
        }
    }

    PortLoad* PortOfTask(int task) {
        for (PortLoad& port : ports_) {
            if (port.task == task) {
                return &port;
            }
        }
        return nullptr;
    }

    // Copies come in the order the port wrote them; one that never came (an
    // injected failure) shows as a gap.
    void CheckCopies() {
        // A copy is accepted when its head parses, it came from a loaded port, its number awaits a
        // copy, and it equals the record rebuilt from that number and size.
        for (auto& [sender, data] : host_.TakeCopies()) {
            PortLoad* port = PortOfTask(sender);
            const auto head = ReadRecordHead(data);
            if (port == nullptr || !head || port->mirrored.count(head->number) == 0 ||
                data != LoadRecord(port->name, head->number, head->size)) {
                host_.Log(JsonLine().Field("event", "copy-wrong").Field("from", int64_t{sender}).Field("data", data),
                          "[load] a copy that no write made, from task " + std::to_string(sender));
                // Copies from tasks that have no PortLoad are counted as stray.
                port != nullptr ? ++port->wrongCopies : ++strayCopies_;
                continue;
            }
            // With mirrored {5, 6, 7, 8} and a copy of 7, end points at 8 and the distance is 3.
            // That adds 2 missing (5 and 6), and the erase leaves {8}.
            const auto end = port->mirrored.upper_bound(head->number);
            port->missingCopies += static_cast<uint64_t>(std::distance(port->mirrored.begin(), end)) - 1;
            port->mirrored.erase(port->mirrored.begin(), end);
            ++port->copies;
        }
    }

    bool AnyInFlight() const {
        return std::any_of(ports_.begin(), ports_.end(), [](const PortLoad& port) { return port.inFlight.has_value(); });
    }

    // Two phases: wait up to kSettleLimit for answers still in flight, then keep receiving until
    // no copy has arrived for kCopiesQuiet.
    void Settle() {
        const auto deadline = Clock::now() + kSettleLimit;
        while (AnyInFlight() && Clock::now() < deadline) {
            Receive(std::chrono::milliseconds(10));
        }
        uint64_t copies = TotalCopies();
        // quietSince resets at each new copy, so a steady trickle keeps this loop going.
        for (auto quietSince = Clock::now(); Clock::now() - quietSince < kCopiesQuiet;) {
            Receive(std::chrono::milliseconds(10));
            if (TotalCopies() != copies) {
                copies = TotalCopies();
                quietSince = Clock::now();
            }
        }
    }

    uint64_t TotalCopies() const {
        uint64_t total = 0;
        for (const PortLoad& port : ports_) {
            total += port.copies + port.wrongCopies;
        }
        return total;
    }

    void Report() {
        for (PortLoad& port : ports_) {
            // Records still mirrored at the end never got a copy and count as missing.
            port.missingCopies += port.mirrored.size();
            const auto failed = [&port](Op op) { return static_cast<int64_t>(Kernel::Get().Failed(op, port.task)); };
            host_.Log(JsonLine().Field("event", "load-end").Field("port", port.name)
                          .Field("records", static_cast<int64_t>(port.nextRecord - 1))
                          .Field("answered", static_cast<int64_t>(port.answered))
                          .Field("unanswered", static_cast<int64_t>(port.inFlight ? 1 : 0))
                          .Field("lost", static_cast<int64_t>(port.lost)).Field("held", static_cast<int64_t>(port.held))
                          .Field("copies", static_cast<int64_t>(port.copies))
                          .Field("missing_copies", static_cast<int64_t>(port.missingCopies))
                          .Field("wrong_copies", static_cast<int64_t>(port.wrongCopies))
                          .Field("failed_alloc", failed(Op::Alloc)).Field("failed_create", failed(Op::CreatePacket))
                          .Field("failed_send", failed(Op::SendPacket))
                          .Field("logins", int64_t{host_.Logins(port.task)}),
                      "[load] " + port.name + ": " + std::to_string(port.nextRecord - 1) + " records, " +
                          std::to_string(port.answered) + " answers");
        }
        if (strayCopies_ > 0) {
            host_.Log(JsonLine().Field("event", "load-end").Field("stray_copies", static_cast<int64_t>(strayCopies_)),
                      "[load] copies from tasks not loaded: " + std::to_string(strayCopies_));
        }
    }

    HostContext& host_;
    Clock::duration period_;
    std::vector<PortLoad> ports_;
    uint64_t strayCopies_ = 0;
};

}  // namespace

// The reader thread shares ownership of orders, so they stay alive while it is blocked on standard
// input after this returns.
void RunLoad(HostContext& host, const LoadPlan& plan) {
    const std::shared_ptr<Orders> orders = Orders::ReadStandardInput();
    Load(host, plan).Run(*orders);
}

}  // namespace kelmor::host
