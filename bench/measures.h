// The measurements, each one run of one kind of load: its value (NaN, or
// empty, when the run could not be set up or failed; lastRun says why), with
// the CPU it cost and its answer times left in lastRun where it measures them.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "hostile.h"

namespace kelmor::bench {

// ---- output: bytes a controller writes, as the clients receive them (output_runs.cpp) ----

// MB/s per client with window F_WRITEs of chunk bytes in flight to P0.
double KelmorOutput(size_t chunk, int clients, int window);
// The same stream, served by a task that only sends each request's bytes
// once to each client and answers.
double BarePortOutput(size_t chunk, int clients, int window);
double Ser2netOutput(const std::string& folder, size_t chunk, int clients);
double SocatOutput(size_t chunk);

// ---- one logged-in terminal: input, latency, idle (terminal_runs.cpp) ----

// Bytes per second a client sends, as one pending F_READ after another delivers them.
double KelmorInput();
// Round trips per second of an empty packet between task 1 and a task that
// answers at once.
double BareRoundTrip();

struct Latency {
    double p50 = NAN;
    double p99 = NAN;
    double max = NAN;
};

// One byte at a random moment until the controller holds it, in ms.
Latency KelmorLatency(uint32_t seed);
// Percent of one core for nine port tasks with nothing to do, with or
// without a read pending on each.
double KelmorIdle(const std::string& folder, bool reads, std::chrono::milliseconds length);
// Nine tasks that only wait in the kernel as the port loop does.
double BareIdle();

// ---- file: 64-byte writes to a file port against open-append-close (file_runs.cpp) ----

double KelmorFileWrites(const std::string& path);
double BarePortFileWrites(const std::string& path);
double BareFileWrites(const std::string& path);

// ---- the answer to F_WRITE while clients misbehave on the same port (answer_runs.cpp) ----

// The answer times, in ms, of paced writes to P0 while well-behaved clients
// read everything and, with crowd, misbehaving ones work on the same port.
std::vector<double> KelmorWriteAnswers(bool crowd);

// ---- kelmor-host as a child: hostile crowd, memory (host_runs.cpp) ----

// Raises this process's descriptor limit to the flood's needs; false when it cannot.
bool RaiseDescriptorLimitForHostile();
HostilePlan HostilePlanFor(const std::string& folder, const std::string& log);
// Peak RSS in MiB of kelmor-host with its nine port tasks and clients on P0.
double HostPeakRss(const std::string& folder, int clients);
double Ser2netPeakRss(const std::string& folder, int clients);

// ---- under Wine: kelmor.dll in kelmor-host.exe against kelmor-bare.dll (wine_runs.cpp) ----
// Each run starts kelmor-host.exe with a wineserver of its own; CPU figures
// are the host's and its wineserver's together. bare: kelmor-bare.dll.

// Whether options->wineRoot holds the Windows build and its Wine prefix.
bool WineBuildPresent();
// 64-byte writes a second to P5's file (name, upper case, in a folder of
// the run's), eight in flight.
double WineFileWrites(bool bare, const std::string& name);
// Kelmor: bytes a second a client sends, one F_READ pending after another;
// bare: round trips a second of a 1-byte write to a task that answers at once.
double WineInput(bool bare);
// Percent of one core: Kelmor's nine ports (P0 a terminal with a client, P5
// a file), with or without a read pending on each; bare: nine tasks that
// only wait.
double WineIdle(bool bare, bool reads, std::chrono::milliseconds length);

struct AnswerRanks {
    double p50 = NAN;
    double p99 = NAN;
    double max = NAN;
};

// MB/s per client of one write at a time of chunk bytes to P0's clients;
// the answer times of the measuring window are added to answers.
double WineOutput(bool bare, size_t chunk, int clients, std::vector<AnswerRanks>& answers);

}  // namespace kelmor::bench
