// What a record of a platform's call table keeps: the calls noted, in order,
// and the failures a test asked for. Call has a name, and ToString for
// failure output. Safe to use from every thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelmor::test {

template <typename Call>
class CallLog {
public:
    // Picks the calls a failure counts among.
    using Which = std::function<bool(const Call&)>;

    // The nth call of name from now on (1 the next) that which picks (any,
    // without one) fails with error, or, with nth 0, every such call does.
    // A failed call is noted but goes no further than the table.
    void Fail(const std::string& name, int nth, int error, Which which = {}) {
        std::lock_guard lock(mutex_);
        failures_.push_back({name, nth == 0, nth, error, std::move(which)});
    }
    // Calls of name go through again from now on.
    void Succeed(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::erase_if(failures_, [&](const Failure& failure) { return failure.name == name; });
    }

    std::vector<Call> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> CallsOf(const std::string& name) const {
        std::vector<Call> matching;
        for (Call& call : Calls()) {
            if (call.name == name) {
                matching.push_back(std::move(call));
            }
        }
        return matching;
    }
    // How many calls of name were noted, without copying them.
    size_t Count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::ranges::count_if(calls_, [&](const Call& call) { return call.name == name; }));
    }
    // The calls from now on only.
    void Clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

protected:
    // Notes the call; true when it is to fail, its error then in *error.
    bool NoteCall(Call call, int* error) {
        std::lock_guard lock(mutex_);
        const Failure* failing = nullptr;
        for (Failure& failure : failures_) {
            if (failure.name == call.name && (!failure.which || failure.which(call)) &&
                (failure.every || --failure.left == 0)) {
                failing = &failure;
            }
        }
        if (failing != nullptr) {
            *error = failing->error;
        }
        calls_.push_back(std::move(call));
        return failing != nullptr;
    }

private:
    struct Failure {
        std::string name;
        bool every;
        int left;  // picked calls until the one that fails
        int error;
        Which which;
    };
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<Failure> failures_;
};

// Every call, one per line, for failure output.
template <typename Call>
std::string Listing(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& call : calls) {
        text += "  " + call.ToString() + "\n";
    }
    return text;
}

}  // namespace kelmor::test
