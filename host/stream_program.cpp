#include "stream_program.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "controller_task.h"
#include "host_platform.h"
#include "kernel.h"
#include "orders.h"

namespace kelmor::host {
namespace {

using Clock = std::chrono::steady_clock;
using runtime::Kernel;

// How often orders and a stop of the host are looked for while answers are
// awaited: seldom enough to cost an idle host nothing to speak of.
constexpr auto kOrderLook = std::chrono::milliseconds(50);

struct InFlight {
    Packet* packet;
    const StreamPlan* plan;
    Clock::time_point queued;
};

int64_t Micros(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// The share-th answer time of the sorted times, 0 when there are none.
int64_t Percentile(const std::vector<int64_t>& sorted, double share) {
    if (sorted.empty()) {
        return 0;
    }
    const auto at = static_cast<size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

class Streams {
public:
    Streams(HostContext& host, const std::vector<StreamPlan>& plans) : host_(host), plans_(plans) {}

    void Run(Orders& orders) {
        Kernel::Get().AttachThread(kLoadTask, "stream");
        while (!host_.Stopping() && !orders.StopOrdered()) {
            Obey(orders.Take(started_ ? std::chrono::milliseconds(0) : kOrderLook));
            if (started_) {
                Receive();
            }
        }
        RequestStop();
    }

private:
    void Obey(const std::deque<std::string>& lines) {
        for (const std::string& line : lines) {
            if (line == "start" && !started_) {
                Start();
            } else if (line == "count") {
                Count();
            }
        }
    }

    void Start() {
        started_ = true;
        for (const StreamPlan& plan : plans_) {
            for (int i = 0; i < plan.window; ++i) {
                Packet* packet = Kernel::Get().NewRequest(plan.code, {}, plan.size);
                if (packet != nullptr) {
                    std::fill(packet->buffer, packet->buffer + plan.size, static_cast<uint8_t>('A' + i % 26));
                    Queue(InFlight{packet, &plan, {}});
                }
            }
        }
    }

    void Queue(InFlight request) {
        request.packet->length = request.plan->size;
        request.packet->actual = 0;
        request.queued = Clock::now();
        if (Kernel::Get().Request(kLoadTask, request.plan->task, request.packet) != 0) {
            ReleasePacket(request.packet);
            return;
        }
        inFlight_.push_back(request);
    }

    // One answer at a time: a task that answers at once keeps answers
    // coming without end, and orders must still be heard.
    void Receive() {
        if (const auto delivery = Kernel::Get().Await(kLoadTask, kOrderLook)) {
            Take(delivery->packet);
        }
    }

    void Take(Packet* packet) {
        const auto request = std::find_if(inFlight_.begin(), inFlight_.end(),
                                          [packet](const InFlight& each) { return each.packet == packet; });
        if (request == inFlight_.end()) {
            ReleasePacket(packet);
            return;
        }
        const InFlight answered = *request;
        inFlight_.erase(request);
        ++answered_;
        bytes_ += packet->actual;
        answerMicros_.push_back(Micros(Clock::now() - answered.queued));
        Queue(answered);
    }

    void Count() {
        std::sort(answerMicros_.begin(), answerMicros_.end());
        std::printf("{\"event\":\"count\",\"answered\":%llu,\"bytes\":%llu,\"us\":%lld,\"p50_us\":%lld,"
                    "\"p99_us\":%lld,\"max_us\":%lld}\n",
                    static_cast<unsigned long long>(answered_), static_cast<unsigned long long>(bytes_),
                    static_cast<long long>(Micros(host_.Uptime())),
                    static_cast<long long>(Percentile(answerMicros_, 0.5)),
                    static_cast<long long>(Percentile(answerMicros_, 0.99)),
                    static_cast<long long>(Percentile(answerMicros_, 1.0)));
        std::fflush(stdout);
        answerMicros_.clear();
    }

    HostContext& host_;
    const std::vector<StreamPlan>& plans_;
    bool started_ = false;
    std::vector<InFlight> inFlight_;
    uint64_t answered_ = 0;
    uint64_t bytes_ = 0;
    std::vector<int64_t> answerMicros_;  // since the last count
};

}  // namespace

void RunStreams(HostContext& host, const std::vector<StreamPlan>& plans) {
    const std::shared_ptr<Orders> orders = Orders::ReadStandardInput();
    Streams(host, plans).Run(*orders);
}

}  // namespace kelmor::host
