/*
 * Turns the kelmor-host command line into an Options record. ParseOptions walks argv once: a word
 * found in the flag table sets a bool member through a member pointer, and a word found in the
 * valued table hands the next argument to that option's lambda. The lambdas either store the text
 * as it is or check it with the small parsers here, for task lists, counts, colon-separated
 * inject, load and stream specs, and NAME=VALUE pairs. The first failure ends the walk with a
 * message in error and no options. Port names stay plain text here and are matched to tasks later.
 */
#include "host_options.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

#include "host_context.h"

namespace kelmor::host {

// main prints this with --help, followed by the script help. Its examples are forms that the
// parsers below accept.
const char* const kUsage =
    "usage: kelmor-host [options]\n"
    "\n"
    "Loads the Kelmor port library, starts its port tasks on the stand-in controller\n"
    "runtime and serves them until Ctrl-C, SIGTERM, --duration or the end of a script.\n"
    "\n"
    "Port map:\n"
    "  --registry FILE      load the port map from a .reg file (may be repeated)\n"
    "                       e.g. --registry ports.reg\n"
    "  --map NAME=TEXT      set one port's device text, e.g. --map P1=TCP: --map P3=out.txt\n"
    "  --wait TEXT          the \"Wait\" value: TCP ports that wait for a first client, e.g. --wait P1,P2\n"
    "  --listen ADDR        the \"Listen\" value: the one IPv4 address TCP ports listen on,\n"
    "                       e.g. --listen 127.0.0.1 (default: every interface)\n"
    "  --max-clients TEXT   the \"MaxClients\" value: the most clients a TCP port serves at once,\n"
    "                       e.g. --max-clients P1=1,P3=4 (ports not named: no limit)\n"
    "  --com N=PATH         the serial line behind COMN: on Linux, e.g. --com 2=/dev/ttyUSB0\n"
    "                       (on Windows COMN: is the machine's own port)\n"
    "  --function PORT=CODE port-function code announced by a TCP port, e.g. --function P1=3\n"
    "  --check              print what every port gets and warn about likely mistakes;\n"
    "                       exit 1 when there is a warning, e.g. --registry ports.reg --check\n"
    "\n"
    "Controller programs:\n"
    "  --console PORT       an interactive controller console on PORT, e.g. --map P1=TCP: --console P1\n"
    "  --attach PORT        standard input and output become the controller side of PORT\n"
    "                       (P0..P8 or a started task's number), e.g. --map P2=COM2: --attach P2\n"
    "  --script FILE        run a controller script, one JSON line per step on standard output;\n"
    "                       exit 0 when every step held, 1 otherwise, e.g. --script smoke.kel\n"
    "  --load RATE[:PORTS]  a steady load of RATE requests a second over every started port:\n"
    "                       numbered writes, unknown codes, a read pending on each port, TELNET\n"
    "                       connecting to PORTS and leaving every 3 s; every answer a JSON line\n"
    "                       (with --log-json); \"stop\" or the end of standard input ends it\n"
    "                       and the host, \"burst PORT\" writes 4 MiB to PORT back to back,\n"
    "                       e.g. --load 100:P1,P3 --log-json\n"
    "  --stream PORT:KIND[:SIZE[:WINDOW]]\n"
    "                       for measuring: WINDOW requests (1 to 64, default 1) of KIND write\n"
    "                       or read, SIZE bytes each (default 64 for write, 1 for read), kept\n"
    "                       in flight to PORT, each answer queued again at once (may be\n"
    "                       repeated; not with --load). Orders on standard input: \"start\"\n"
    "                       begins, \"count\" prints a JSON line with the answers and bytes so\n"
    "                       far and the answer times since the last count, \"stop\" or the\n"
    "                       end of standard input ends it, e.g. --stream P5:write:64:8\n"
    "\n"
    "Running:\n"
    "  --tasks LIST         port tasks to start (default 31,188-195), e.g. --tasks 188,190;\n"
    "                       each once, none of the host's own 1-4, 10-18, 68, 75\n"
    "  --library PATH       the port library (default: the one next to kelmor-host)\n"
    "                       e.g. --library build/linux/bin/libkelmor.so\n"
    "  --duration SECONDS   stop by itself after that long, e.g. --duration 5\n"
    "  --inject WHAT        make the stand-in runtime fail on purpose (may be repeated):\n"
    "                       OP:N[:PORT]     the Nth call of rt_OP fails (N+: and every later one),\n"
    "                                       counted in PORT's task, or in all tasks without PORT,\n"
    "                                       e.g. --inject rt_send_packet:1:P3 --inject rt_alloc:2+\n"
    "                       OP:every:N[:PORT]  every Nth call of rt_OP fails, and only those,\n"
    "                                       e.g. --inject rt_alloc:every:50:P1\n"
    "                       fault:PORT[:N]  an access violation in PORT's task in its Nth\n"
    "                                       rt_receive_packet call (default 1; an idle port makes\n"
    "                                       about 40 a second), e.g. --inject fault:P5:100\n"
    "                       PORT is P0..P8 or the number of a started task\n"
    "  --log-json           every kernel event as a JSON line on standard output\n"
    "                       e.g. --map P1=TCP: --log-json | grep '\"to\":68'\n"
    "  --demo               the embedded demo port map: P1 on TCP: with a console, P3 on the\n"
    "                       file kelmor-demo-p3.txt, the rest on NUL:, e.g. --demo --duration 5\n"
    "  --version            the host's version, e.g. kelmor-host 0.1.0\n"
    "  --help               this text\n";

namespace {

// Each comma-separated item is one number or an "A-B" range, expanded in order. For example
// "31,188-190" gives 31, 188, 189 and 190. The whole list fails on the first bad item.
bool ParseTaskList(const std::string& text, std::vector<int>& tasks, std::string& error) {
    // Clearing drops the default list from Options and any earlier --tasks, so the last --tasks
    // given is the one used.
    tasks.clear();
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const auto dash = item.find('-');
        char* end = nullptr;
        // strtol stops at the first character that is not a digit. For "188-195" it gives 188 with
        // end on the dash, and for a plain "31" end lands on the terminator.
        const long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (dash != std::string::npos) {
            // With a range, end now points past the second number, so the check below tests the
            // tail of the whole item.
            last = std::strtol(item.c_str() + dash + 1, &end, 10);
        }
        // This rejects an empty item such as the middle one in "31,,188", trailing text such as
        // "31x", numbers outside 0..255, and a reversed range such as "195-188".
        if (end == item.c_str() || *end != '\0' || first < 0 || last > 255 || first > last) {
            error = "--tasks wants numbers and ranges from 0 to 255, e.g. 31,188-195";
            return false;
        }
        // The search for a duplicate also covers the earlier items. Because every number is unique
        // and within 0..255, the list never holds more than 256 entries.
        for (long task = first; task <= last; ++task) {
            if (std::find(tasks.begin(), tasks.end(), task) != tasks.end()) {
                error = "--tasks: task " + std::to_string(task) + " is given twice";
                return false;
            }
            // Numbers that the host keeps for its own programs and sinks are refused here, before
            // any task is started on them.
            if (HostKeepsTask(static_cast<int>(task))) {
                error = "--tasks: task " + std::to_string(task) + " is the host's own (it keeps " + HostTasksText() +
                        " for itself)";
                return false;
            }
            tasks.push_back(static_cast<int>(task));
        }
    }
    // An empty text yields no items at all, so it ends here rather than at the item check.
    if (tasks.empty()) {
        error = "--tasks wants at least one task number";
    }
    return !tasks.empty();
}

// A count of 1 or more; with somewhere to note it, an optional "+" after it.
bool ParseCount(const std::string& text, uint32_t& count, bool* plus = nullptr) {
    // A trailing '+' is honoured only when the caller passes somewhere to note it. Without that,
    // "2+" reaches the digit check with the '+' still in place and fails.
    const bool marked = plus != nullptr && !text.empty() && text.back() == '+';
    if (plus != nullptr) {
        *plus = marked;
    }
    const std::string digits = marked ? text.substr(0, text.size() - 1) : text;
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
    // A bare "+" leaves no digits, and "0" is below the minimum. Both fail, as does any trailing
    // text after the digits.
    if (digits.empty() || *end != '\0' || value < 1 || value > UINT32_MAX) {
        return false;
    }
    count = static_cast<uint32_t>(value);
    return true;
}

// getline drops a trailing empty piece, so "a:b:" gives only "a" and "b". ParseInject therefore
// rejects a final ':' separately.
std::vector<std::string> SplitColons(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ':')) {
        parts.push_back(part);
    }
    return parts;
}

// The parts of "OP:every:N[:PORT]": every Nth call fails, and only those.
bool ParseEvery(const std::vector<std::string>& parts, InjectOption& inject) {
    // ParseInject preset nth to 1. Clearing it leaves the every count as the only count that this
    // form sets.
    inject.injection.nth = 0;
    // For example, "rt_alloc:every:50:P1" gives every 50 and port "P1". With three parts the port
    // stays empty and applies to every task.
    inject.port = parts.size() == 4 ? parts[3] : "";
    return parts.size() >= 3 && ParseCount(parts[2], inject.injection.every) &&
           (parts.size() == 3 || !inject.port.empty());
}

// "OP:N[+][:PORT]", "OP:every:N[:PORT]" or "fault:PORT[:N]".
bool ParseInject(const std::string& text, InjectOption& inject, std::string& error) {
    // The format message is set first, so each false return below carries it unless the
    // unknown-operation case replaces it.
    const std::vector<std::string> parts = SplitColons(text);
    error = "--inject wants OP:N[+][:PORT] or fault:PORT[:N] or OP:every:N[:PORT], e.g. rt_send_packet:1:P3, "
            "fault:P5 or rt_alloc:every:50:P1";
    const bool every = parts.size() >= 2 && parts[1] == "every";
    // The every form may have four parts and the others at most three. text.back() is reached only
    // with at least two parts, so text is not empty there.
    if (parts.size() < 2 || parts.size() > (every ? 4u : 3u) || text.back() == ':') {
        return false;
    }
    // "fault" is tested before the operation names. For "fault:P5:100" the receive-packet count
    // becomes 100; "fault:P5" keeps the count of 1 set in the line below.
    if (parts[0] == "fault") {
        inject.injection = {runtime::Op::ReceivePacket, 1, false, runtime::kAnyTask, runtime::InjectAction::RaiseSignal,
                            SIGSEGV};
        inject.port = parts[1];
        return !inject.port.empty() && (parts.size() == 2 || ParseCount(parts[2], inject.injection.nth));
    }
    const auto op = runtime::OpFromName(parts[0]);
    if (!op) {
        error = "--inject: no runtime operation " + parts[0] + " (rt_send_packet, rt_alloc, ...)";
        return false;
    }
    inject.injection = {*op, 1, false, runtime::kAnyTask, runtime::InjectAction::Fail, SIGSEGV};
    if (every) {
        return ParseEvery(parts, inject);
    }
    // "rt_send_packet:1:P3" gives nth 1 and port P3. "rt_alloc:2+" gives nth 2, sets fromThenOn,
    // and names no port.
    inject.port = parts.size() == 3 ? parts[2] : "";
    return ParseCount(parts[1], inject.injection.nth, &inject.injection.fromThenOn) &&
           (parts.size() == 2 || !inject.port.empty());
}

// "RATE[:PORTS]", e.g. "100:P1,P3".
bool ParseLoad(const std::string& text, Options& options, std::string& error) {
    // With no colon, substr takes the whole text as the rate. For "100:P1,P3" the rate is 100.
    const auto colon = text.find(':');
    const std::string rate = text.substr(0, colon);
    char* end = nullptr;
    const double value = std::strtod(rate.c_str(), &end);
    // The negated test also rejects NaN, since both comparisons are false for it. Fractional rates
    // such as 0.5 pass.
    if (rate.empty() || *end != '\0' || !(value > 0 && value <= 10000)) {
        error = "--load wants RATE[:PORTS] with a rate from above 0 to 10000 a second, e.g. --load 100:P1,P3";
        return false;
    }
    LoadOption load{value, {}};
    // Without a colon, or with nothing after it, no TELNET ports are listed. The names stay text
    // until they are checked against the started tasks.
    std::stringstream ports(colon == std::string::npos ? "" : text.substr(colon + 1));
    for (std::string port; std::getline(ports, port, ',');) {
        load.telnetPorts.push_back(port);
    }
    options.load = load;
    return true;
}

// A whole number from least to most, or nothing.
std::optional<long> ParseNumber(const std::string& text, long least, long most) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol on an empty text leaves end on the terminator, so empty input has to be refused
    // explicitly.
    if (text.empty() || *end != '\0' || value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// "PORT:KIND[:SIZE[:WINDOW]]", e.g. "P0:write:64:8" or "P3:read".
bool ParseStream(const std::string& text, Options& options, std::string& error) {
    const std::vector<std::string> parts = SplitColons(text);
    const bool write = parts.size() >= 2 && parts[1] == "write";
    const bool known = parts.size() >= 2 && parts.size() <= 4 && (write || parts[1] == "read");
    // Defaults come in when parts are missing. "P3:read" gives size 1 and window 1;
    // "P5:write:64:8" gives size 64 and window 8.
    const std::optional<long> size = parts.size() > 2 ? ParseNumber(parts[2], 1, 65535) : (write ? 64 : 1);
    const std::optional<long> window = parts.size() > 3 ? ParseNumber(parts[3], 1, 64) : 1;
    // known is false when there are fewer than two parts, so parts[0] is read only when it exists.
    if (!known || parts[0].empty() || !size || !window) {
        error = "--stream wants PORT:write|read[:SIZE[:WINDOW]] with SIZE from 1 to 65535 and WINDOW from 1 to 64, "
                "e.g. --stream P5:write:64:8";
        return false;
    }
    // Both casts are exact, because size was limited to 65535 and window to 64 above.
    options.streams.push_back({parts[0], static_cast<uint8_t>(write ? F_WRITE : F_READ),
                               static_cast<uint16_t>(*size), static_cast<int>(*window)});
    return true;
}

// NAME=VALUE with both parts present.
bool SplitPair(const std::string& text, std::string& name, std::string& value) {
    const auto equals = text.find('=');
    // An empty name, as in "=TCP:", fails. An empty value is allowed here, so callers such as
    // --com check it themselves.
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

using ValueOption = std::function<bool(Options&, const std::string&, std::string&)>;

// The map is built once on first use. List options such as --map, --console, --registry, --stream
// and --inject append on each use, while single-valued ones such as --library or --attach keep
// only the last value.
const std::map<std::string, ValueOption>& ValueOptions() {
    static const std::map<std::string, ValueOption> options{
        {"--registry", [](Options& o, const std::string& v, std::string&) { o.registryFiles.push_back(v); return true; }},
        {"--map",
         [](Options& o, const std::string& v, std::string& error) {
             std::string name, text;
             if (!SplitPair(v, name, text)) {
                 error = "--map wants NAME=TEXT, e.g. --map P1=TCP:";
                 return false;
             }
             o.maps.push_back({name, text});
             return true;
         }},
        {"--wait", [](Options& o, const std::string& v, std::string&) { o.wait = v; return true; }},
        {"--listen", [](Options& o, const std::string& v, std::string&) { o.listen = v; return true; }},
        {"--max-clients", [](Options& o, const std::string& v, std::string&) { o.maxClients = v; return true; }},
        {"--com",
         [](Options& o, const std::string& v, std::string& error) {
             std::string number, path;
             // N must be a single digit from 1 to 4, so "2=/dev/ttyUSB0" stores number 2.
             if (!SplitPair(v, number, path) || number.size() != 1 || number[0] < '1' || number[0] > '4' ||
                 path.empty()) {
                 error = "--com wants N=PATH with N from 1 to 4, e.g. --com 2=/dev/ttyUSB0";
                 return false;
             }
             o.comPaths.push_back({number[0] - '0', path});
             return true;
         }},
        {"--function",
         [](Options& o, const std::string& v, std::string& error) {
             std::string port, code;
             char* end = nullptr;
             // The comma expression calls strtol only to set end, so that trailing text after the
             // code fails. The value is parsed again when the entry is stored.
             if (!SplitPair(v, port, code) || (std::strtol(code.c_str(), &end, 10), *end != '\0')) {
                 error = "--function wants PORT=CODE, e.g. --function P1=3";
                 return false;
             }
             o.functions.push_back({port, static_cast<int32_t>(std::strtol(code.c_str(), nullptr, 10))});
             return true;
         }},
        {"--tasks",
         [](Options& o, const std::string& v, std::string& error) {
             return ParseTaskList(v, o.tasks, error);
         }},
        {"--inject",
         [](Options& o, const std::string& v, std::string& error) {
             InjectOption inject;
             if (!ParseInject(v, inject, error)) {
                 return false;
             }
             o.injects.push_back(inject);
             return true;
         }},
        {"--library", [](Options& o, const std::string& v, std::string&) { o.library = v; return true; }},
        {"--duration",
         [](Options& o, const std::string& v, std::string& error) {
             char* end = nullptr;
             const double seconds = std::strtod(v.c_str(), &end);
             // Fractions such as 0.5 and zero are accepted. Text with no leading number, trailing
             // characters or a negative value fails.
             if (end == v.c_str() || *end != '\0' || seconds < 0) {
                 error = "--duration wants a number of seconds";
                 return false;
             }
             o.durationSeconds = seconds;
             return true;
         }},
        {"--console", [](Options& o, const std::string& v, std::string&) { o.consoles.push_back(v); return true; }},
        {"--attach", [](Options& o, const std::string& v, std::string&) { o.attach = v; return true; }},
        {"--script", [](Options& o, const std::string& v, std::string&) { o.script = v; return true; }},
        {"--load", [](Options& o, const std::string& v, std::string& error) { return ParseLoad(v, o, error); }},
        {"--stream", [](Options& o, const std::string& v, std::string& error) { return ParseStream(v, o, error); }},
    };
    return options;
}

// The flag table maps each flag word to a bool member of Options. Both "--help" and "-h" set help.
const std::map<std::string, bool Options::*>& Flags() {
    static const std::map<std::string, bool Options::*> flags{
        {"--check", &Options::check}, {"--log-json", &Options::logJson}, {"--demo", &Options::demo},
        {"--help", &Options::help},   {"-h", &Options::help},   {"--version", &Options::version},
    };
    return flags;
}

}  // namespace

// Options start from their defaults, and each argument is either a flag or a valued option. There
// are no positional words, so anything else is an unknown option.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Flags are looked up first and take no value, so a repeated flag just sets the same bool
        // again.
        if (auto flag = Flags().find(option); flag != Flags().end()) {
            options.*(flag->second) = true;
            continue;
        }
        auto valued = ValueOptions().find(option);
        if (valued == ValueOptions().end()) {
            error = "unknown option " + option;
            return std::nullopt;
        }
        // A valued option as the last word has nothing to consume, and the walk stops here.
        if (i + 1 >= argc) {
            error = option + " needs a value";
            return std::nullopt;
        }
        // ++i consumes the next word whatever it looks like. For example, "--map --demo" hands
        // "--demo" to --map, which then fails for lack of '='.
        if (!valued->second(options, argv[++i], error)) {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace kelmor::host
