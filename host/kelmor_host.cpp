// kelmor-host: loads the port library the way the controller host does, runs
// its port tasks on the stand-in runtime, and drives them with controller
// programs of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "attach_program.h"
#include "console_program.h"
#include "load_program.h"
#include "host_context.h"
#include "host_options.h"
#include "host_platform.h"
#include "kernel.h"
#include "port_check.h"
#include "script_program.h"
#include "stream_program.h"
#include "task/identify.h"

namespace {

using kelmor::host::HostContext;
using kelmor::host::JsonLine;
using kelmor::host::Options;
using kelmor::runtime::Kernel;
using kelmor::runtime::KernelEvent;
using namespace std::chrono_literals;

// Ports stop at once unless a client is in the middle of its login (up to
// 10 s a prompt) or a send to a client has stalled (up to 5 s).
constexpr auto kStopLimit = 26s;
// StopPrograms gives all controller programs together this long to notice Stopping. The ones still
// running after that are detached.
constexpr auto kProgramStopLimit = 3s;
constexpr const char* kDemoFile = "kelmor-demo-p3.txt";
constexpr int32_t kConsoleFunction = 3;  // "Console/SMON"

// The demo's port map sits under whatever the user gives.
void AddDemoDefaults(Options& options) {
    // The demo entries go in front, so LoadConfiguration applies them first and any --map for the
    // same port overrides them. For example, "--demo --map P3=NUL:" leaves P3 on NUL:.
    options.maps.insert(options.maps.begin(), {{"P1", "TCP:"}, {"P3", kDemoFile}});
    if (std::find(options.consoles.begin(), options.consoles.end(), "P1") == options.consoles.end()) {
        options.consoles.push_back("P1");
    }
    options.functions.insert(options.functions.begin(), {"P1", kConsoleFunction});
}

// Settings are applied in a fixed order: registry files, then --map, then Wait, Listen and
// MaxClients, then the COM environment, then port functions. A later write to the same name
// replaces an earlier one. The first failure prints its message and stops.
bool LoadConfiguration(const Options& options) {
    auto& config = Kernel::Get().Config();
    const std::string portMapKey = kelmor::host::PortMapKey();
    for (const std::string& file : options.registryFiles) {
        std::string error;
        if (!config.LoadRegFile(file, error)) {
            std::fprintf(stderr, "kelmor-host: %s\n", error.c_str());
            return false;
        }
    }
    for (const auto& mapping : options.maps) {
        config.SetText(portMapKey, mapping.port, mapping.text);
    }
    if (options.wait) {
        config.SetText(portMapKey, "Wait", *options.wait);
    }
    if (options.listen) {
        config.SetText(portMapKey, "Listen", *options.listen);
    }
    if (options.maxClients) {
        config.SetText(portMapKey, "MaxClients", *options.maxClients);
    }
    for (const auto& com : options.comPaths) {
        // For example, --com 2=/dev/ttyUSB0 sets KELMOR_COM2 in the process environment before the
        // library is loaded.
        kelmor::host::SetProcessEnv("KELMOR_COM" + std::to_string(com.number), com.path);
    }
    for (const auto& function : options.functions) {
        const auto task = kelmor::host::PortTask(function.port);
        if (!task) {
            std::fprintf(stderr, "kelmor-host: --function: no port %s\n", function.port.c_str());
            return false;
        }
        // PortName turns a task number into its "Pn" name, and its last character gives the port
        // digit. So "P1", or P1's task number, sets the function of port 1.
        Kernel::Get().SetPortFunction(kelmor::host::PortName(*task).back() - '0', function.code);
    }
    return true;
}

// A console's own task number comes from its port's digit, so consoles go on
// ports of the table; attach takes any started task.
bool CheckProgramPorts(const Options& options) {
    for (const std::string& port : options.consoles) {
        if (!kelmor::host::PortTask(port)) {
            std::fprintf(stderr, "kelmor-host: --console: no port %s (P0..P8 or their task numbers)\n", port.c_str());
            return false;
        }
    }
    if (options.attach && !kelmor::host::AddressedTask(*options.attach, options.tasks)) {
        std::fprintf(stderr, "kelmor-host: --attach: no port %s (P0..P8 or a started task number)\n",
                     options.attach->c_str());
        return false;
    }
    // Load and stream both run under kLoadTask, so the two cannot share a run.
    if (options.load && !options.streams.empty()) {
        std::fprintf(stderr, "kelmor-host: --load and --stream do not go together\n");
        return false;
    }
    for (const kelmor::host::StreamOption& stream : options.streams) {
        if (!kelmor::host::AddressedTask(stream.port, options.tasks)) {
            std::fprintf(stderr, "kelmor-host: --stream: no port %s (P0..P8 or a started task number)\n",
                         stream.port.c_str());
            return false;
        }
    }
    // Without --load, the loop runs over an empty temporary list.
    for (const std::string& port : options.load ? options.load->telnetPorts : std::vector<std::string>{}) {
        if (!kelmor::host::AddressedTask(port, options.tasks)) {
            std::fprintf(stderr, "kelmor-host: --load: no port %s (P0..P8 or a started task number)\n", port.c_str());
            return false;
        }
    }
    return true;
}

// The dereference relies on CheckProgramPorts having already checked every TELNET port against the
// same task list.
kelmor::host::LoadPlan MakeLoadPlan(const kelmor::host::LoadOption& load, const std::vector<int>& tasks) {
    kelmor::host::LoadPlan plan{load.rate, {}};
    for (const std::string& port : load.telnetPorts) {
        plan.telnetPorts.push_back(*kelmor::host::AddressedTask(port, tasks));
    }
    return plan;
}

// Like MakeLoadPlan, this relies on CheckProgramPorts having checked each stream port, so every
// lookup finds a task.
std::vector<kelmor::host::StreamPlan> MakeStreamPlans(const Options& options) {
    std::vector<kelmor::host::StreamPlan> plans;
    for (const kelmor::host::StreamOption& stream : options.streams) {
        plans.push_back({*kelmor::host::AddressedTask(stream.port, options.tasks), stream.code, stream.size,
                         stream.window});
    }
    return plans;
}

// Resolves each injection's port to its task; false, with a message, when one names none.
bool ResolveInjections(Options& options) {
    for (auto& inject : options.injects) {
        if (inject.port.empty()) {
            continue;
        }
        const auto task = kelmor::host::AddressedTask(inject.port, options.tasks);
        if (!task) {
            std::fprintf(stderr, "kelmor-host: --inject: no port %s (P0..P8 or a started task number)\n",
                         inject.port.c_str());
            return false;
        }
        inject.injection.task = *task;
    }
    return true;
}

// Loads the library and asks it for its task entry, as the controller does.
TaskEntry IdentifyLibrary(const std::string& path) {
    // The library has to export IdentifyMyself, or the host stops with the loader's message.
    std::string error;
    void* identifyExport = kelmor::host::LoadExport(path, "IdentifyMyself", error);
    if (identifyExport == nullptr) {
        std::fprintf(stderr, "kelmor-host: %s\n", error.c_str());
        return nullptr;
    }
    using Identify = int32_t (*)(IdentifyRecord*);
    auto identify = reinterpret_cast<Identify>(identifyExport);
    TaskDescriptor descriptor{};
    IdentifyRecord record{};
    record.descriptor = &descriptor;
    // The library fills the descriptor through the record. A return other than 1, an unset flag, a
    // wrong tag or a null entry all count as not identified.
    if (identify(&record) != 1 || record.identified != 1 || descriptor.tag != kDescriptorTag ||
        descriptor.entry == nullptr) {
        std::fprintf(stderr, "kelmor-host: %s did not identify itself as a port library\n", path.c_str());
        return nullptr;
    }
    return descriptor.entry;
}

// Any kind not listed falls through to the generic name "event".
const char* EventName(KernelEvent::Kind kind) {
    switch (kind) {
        case KernelEvent::Kind::Console: return "console";
        case KernelEvent::Kind::Assert: return "assert";
        case KernelEvent::Kind::Announcement: return "announce";
        case KernelEvent::Kind::Fault: return "fault";
        case KernelEvent::Kind::FaultHandled: return "fault-handled";
        case KernelEvent::Kind::TaskAttached: return "attach";
        case KernelEvent::Kind::TaskDeleted: return "delete";
    }
    return "event";
}

bool IsStartedTask(const HostContext& host, int task) {
    return std::find(host.Tasks().begin(), host.Tasks().end(), task) != host.Tasks().end();
}

// A port task that its fault guard deleted; the others go on.
void ReportFaultedTask(HostContext& host, int task) {
    // NoteFault counts each task at most once. With 9 started tasks and one faulted, serving is 8
    // and the text reads "8 port tasks still serving".
    const int serving = static_cast<int>(host.Tasks().size()) - host.FaultedTasks();
    const std::string port = kelmor::host::PortName(static_cast<uint8_t>(task));
    host.Log(JsonLine().Field("event", "task-ended").Field("task", int64_t{task}).Field("port", port)
                 .Field("cause", "fault").Field("serving", int64_t{serving}),
             "[host] port task " + std::to_string(task) + " (" + port + ") was deleted after a fault; " +
                 std::to_string(serving) + " port task" + (serving == 1 ? "" : "s") + " still serving");
}

// The sink notes a fault when FaultHandled arrives, so the TaskDeleted that follows for the same
// task can be reported as a fault. Only started port tasks count. In plain mode, console text goes
// to stdout unchanged and attach and delete events are dropped; with --log-json every event
// becomes a log line.
void RouteKernelEvents(HostContext& host) {
    Kernel::Get().SetEventSink([&host](const KernelEvent& event) {
        if (event.kind == KernelEvent::Kind::FaultHandled && IsStartedTask(host, event.task)) {
            host.NoteFault(event.task);
        }
        const JsonLine json = JsonLine().Field("event", EventName(event.kind)).Field("task", int64_t{event.task})
                                  .Field("text", event.text);
        if (!host.Json() && event.kind == KernelEvent::Kind::Console) {
            std::fwrite(event.text.data(), 1, event.text.size(), stdout);  // the console, as it is
            std::fflush(stdout);
        } else if (host.Json() || (event.kind != KernelEvent::Kind::TaskAttached &&
                                   event.kind != KernelEvent::Kind::TaskDeleted)) {
            host.Log(json, "[runtime] task " + std::to_string(event.task) + ": " + event.text);
        }
        if (event.kind == KernelEvent::Kind::TaskDeleted && host.Faulted(event.task) &&
            IsStartedTask(host, event.task)) {
            ReportFaultedTask(host, event.task);
        }
    });
    // Debugger output from the library is captured only for JSON logging.
    if (host.Json()) {
        kelmor::host::StartDebugCapture([&host](const std::string& text) {
            host.Log(JsonLine().Field("event", "debug").Field("text", text), text);
        });
    }
}

void StartSinks(HostContext& host) {
    auto& kernel = Kernel::Get();
    // Each notice on the login-notice task counts one login for its sender, whose number
    // CountLogin bounds to 0..255, and logs every packet field.
    kernel.StartSink(kLoginNoticeTask, "login notices", [&host](const Packet& packet, int sender) {
        host.CountLogin(sender);
        host.Log(JsonLine()
                     .Field("event", "packet").Field("to", int64_t{kLoginNoticeTask}).Field("from", int64_t{sender})
                     .Field("link", int64_t{packet.link}).Field("request", int64_t{packet.request})
                     .Field("status", int64_t{packet.status})
                     .Field("param1", int64_t{packet.param1}).Field("actual", int64_t{packet.actual})
                     .Field("param2", int64_t{packet.param2}).Field("param3", int64_t{packet.param3}),
                 "[host] task " + std::to_string(kLoginNoticeTask) + " got request " +
                     std::to_string(packet.request) + " from task " +
                     std::to_string(sender) + ": link " + std::to_string(packet.link) + " status " +
                     std::to_string(packet.status) + " param1 " +
                     std::to_string(packet.param1) + " actual " + std::to_string(packet.actual) + " param2 " +
                     std::to_string(packet.param2) + " param3 " + std::to_string(packet.param3));
    });
    kernel.StartSink(kMirrorTask, "write copies", [&host](const Packet& packet, int sender) {
        // The copy takes exactly length bytes from the buffer, so bytes of any value, zero
        // included, are kept.
        const std::string data(reinterpret_cast<const char*>(packet.buffer), packet.length);
        host.NoteCopy(sender, data);
        host.Log(JsonLine()
                     .Field("event", "packet").Field("to", int64_t{kMirrorTask}).Field("from", int64_t{sender})
                     .Field("request", int64_t{packet.request}).Field("length", int64_t{packet.length})
                     .Field("data", data),
                 "[host] task " + std::to_string(kMirrorTask) + " got a copy of " +
                     std::to_string(packet.length) + " bytes from task " +
                     std::to_string(sender));
    });
}

// A program's thread, which the host can wait for with a bound.
struct Program {
    std::thread thread;
    // done is shared with the thread, so a detached thread can still set it after the Program
    // record is gone.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

template <typename Body>
Program StartProgram(Body body) {
    Program program;
    program.thread = std::thread([body, done = program.done] {
        body();
        *done = true;
    });
    return program;
}

// True when every program ended in time; the others are left behind.
bool StopPrograms(HostContext& host, std::vector<Program>& programs) {
    // BeginStop comes first so that programs polling Stopping can end. The deadline is shared, so
    // a slow first program shortens the wait for the rest.
    host.BeginStop();
    const auto deadline = std::chrono::steady_clock::now() + kProgramStopLimit;
    bool allEnded = true;
    for (Program& program : programs) {
        while (!*program.done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (*program.done) {
            program.thread.join();
        } else {
            // A thread that misses the deadline is detached and keeps running, which is why Serve
            // then ends the process with ExitNow.
            program.thread.detach();
            allEnded = false;
        }
    }
    return allEnded;
}

// Polls the kernel's announcements for up to 2 s and prints one hint once task 188 has announced
// its TCP port. It waits the full 2 s if task 188 does not announce.
void PrintDemoHint() {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& announcement : Kernel::Get().Announcements()) {
            if (announcement.task == 188) {
                std::printf("Kelmor demo: telnet localhost %d (any login and password) for the controller console on "
                            "P1; its command 'send P3 TEXT' writes to the file %s. Ctrl-C stops.\n",
                            announcement.tcpPort, kDemoFile);
                std::fflush(stdout);
                return;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    std::printf("Kelmor demo: P1 did not announce a TCP port; see the console lines above.\n");
}

// Dismounts every port task and waits, bounded, until each has deleted itself.
bool StopTasks(const std::vector<int>& tasks) {
    auto& kernel = Kernel::Get();
    for (int task : tasks) {
        Packet* dismount = nullptr;
        // Each task gets a F_DISMOUNT packet sent from the host's own task. A nonzero result means
        // the request did not take the packet, so it is deleted here.
        rt_create_packet(0, &dismount, 0, F_DISMOUNT);
        if (kernel.Request(kelmor::host::kHostTask, static_cast<uint8_t>(task), dismount) != 0) {
            rt_delete_packet(dismount);
        }
    }
    // All tasks share one 26 s deadline. If the first task takes 20 s, the next gets at most 6 s,
    // and once the time is gone later tasks are checked with a wait of 0.
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    bool allEnded = true;
    for (int task : tasks) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!kernel.WaitTaskEnded(static_cast<uint8_t>(task), std::max(left, 0ms))) {
            std::fprintf(stderr, "kelmor-host: task %d did not end in time\n", task);
            allEnded = false;
        }
    }
    return allEnded;
}

int Serve(const Options& options, TaskEntry entry, const std::optional<kelmor::host::Script>& script) {
    // PrepareProcess must run before any task thread starts.
    kelmor::host::PrepareProcess();
    HostContext host(options.tasks, options.logJson);
    // The event sink and the host thread's task are set up before the sinks and port tasks start,
    // so no event goes unrouted and StopTasks can send as kHostTask.
    RouteKernelEvents(host);
    auto& kernel = Kernel::Get();
    kernel.AttachThread(kelmor::host::kHostTask, "host");
    StartSinks(host);
    // Injections are installed before the port tasks start, so counts of calls include each task's
    // first call.
    for (const auto& inject : options.injects) {
        kernel.Inject(inject.injection);
    }
    for (int task : options.tasks) {
        kernel.StartTask(static_cast<uint8_t>(task), entry);
    }
    host.Log(JsonLine().Field("event", "started").Field("tasks", static_cast<int64_t>(options.tasks.size())),
             "[host] " + std::to_string(options.tasks.size()) + " port tasks running");

    std::vector<Program> programs;
    for (const std::string& port : options.consoles) {
        // The dereferences here rely on CheckProgramPorts having run in main.
        const uint8_t task = *kelmor::host::PortTask(port);
        programs.push_back(StartProgram([&host, task] { kelmor::host::RunConsole(host, task); }));
    }
    if (options.attach) {
        const uint8_t task = *kelmor::host::AddressedTask(*options.attach, options.tasks);
        programs.push_back(StartProgram([&host, task] { kelmor::host::RunAttach(host, task); }));
    }
    if (script) {
        // The script is captured by reference. That holds because every program thread is joined,
        // or the process exits, before Serve returns.
        programs.push_back(StartProgram([&host, &script] { kelmor::host::RunScript(host, *script); }));
    }
    if (options.load) {
        programs.push_back(StartProgram([&host, plan = MakeLoadPlan(*options.load, options.tasks)] {
            kelmor::host::RunLoad(host, plan);
        }));
    }
    if (!options.streams.empty()) {
        programs.push_back(StartProgram([&host, plans = MakeStreamPlans(options)] {
            kelmor::host::RunStreams(host, plans);
        }));
    }
    if (options.demo) {
        PrintDemoHint();
    }

    // With no --duration, only a stop request ends this wait.
    kelmor::host::WaitForStop(options.durationSeconds);
    // Programs stop before port tasks, so none is still sending when the dismounts go out.
    const bool programsEnded = StopPrograms(host, programs);
    const bool tasksEnded = StopTasks(options.tasks);
    kelmor::host::StopDebugCapture();
    if (!programsEnded || !tasksEnded) {
        kelmor::host::ExitNow(1);  // a thread that did not end cannot be joined
    }
    kernel.Reset();
    // The sink captures host by reference, so it is cleared before host goes out of scope.
    kernel.SetEventSink(nullptr);
    return host.ExitCode();
}

}  // namespace

// Exit status is 2 for bad options, scripts, configuration or library, and 0 for --help and
// --version. --check returns PrintPortCheck's result, and a normal run returns the exit code a
// program set.
int main(int argc, char** argv) {
    std::string error;
    auto options = kelmor::host::ParseOptions(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "kelmor-host: %s\n(kelmor-host --help lists the options)\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::printf("%s\n%s", kelmor::host::kUsage, kelmor::host::kScriptHelp);
        return 0;
    }
    if (options->version) {
        std::printf("kelmor-host %s\n", KELMOR_VERSION);
        return 0;
    }
    // The demo defaults are added before configuration loads, so user maps still override them.
    if (options->demo) {
        AddDemoDefaults(*options);
    }
    std::optional<kelmor::host::Script> script;
    if (options->script) {
        script = kelmor::host::LoadScript(*options->script, error);
        if (!script) {
            std::fprintf(stderr, "kelmor-host: %s\n", error.c_str());
            return 2;
        }
    }
    if (!LoadConfiguration(*options) || !CheckProgramPorts(*options) || !ResolveInjections(*options)) {
        return 2;
    }
    if (script) {
        // The script's port functions are applied after LoadConfiguration has set those from the
        // command line.
        kelmor::host::ApplyPortFunctions(*script);
    }
    // --check returns before the library is loaded, so it needs no library at all.
    if (options->check) {
        return kelmor::host::PrintPortCheck(options->tasks);
    }
    const TaskEntry entry =
        IdentifyLibrary(options->library.empty() ? kelmor::host::DefaultLibraryPath() : options->library);
    if (entry == nullptr) {
        return 2;
    }
    return Serve(*options, entry, script);
}
