// The client subcommands: dump, send, play, gen, stat, nodes, fault. Each returns the exit
// status: 0 done, 1 failed (connection, server), 2 bad notation.
#pragma once

#include "notation/filter.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace bus::tools {

// Exit statuses of every tool: 0 done, 1 failed on the way (connection,
// server), 2 bad input (nothing was sent).
inline constexpr int kFailed = 1;
inline constexpr int kBadInput = 2;

// Reports a failure on the way on standard error; returns kFailed.
int Failed(const char* what);
int Failed(const std::exception& error);

// Flushes standard output: false once it takes nothing more, its reader
// gone. A tool that prints without end stops then: on Linux SIGPIPE ends it
// first, Windows has no such signal.
bool OutputTaken();
// Reports that and returns kFailed.
int OutputGone();

// Prints the frames of a bus that pass the filters (all, without any).
// With `errors`, asks for every error frame with its counters too and
// names each as candump -e does (log lines: as candump -L writes them).
int Dump(const std::string& connect, const std::string& bus,
         const std::vector<notation::CanFilter>& filters, bool logLines, std::uint64_t count,
         bool errors = false);
int Send(const std::string& connect, const std::string& bus,
         const std::vector<std::string>& frames);
int Play(const std::string& connect, const std::string& file, bool fast, const std::string& bus);

struct Load {
    std::uint64_t count = 0; // 0: without end
    double rate = 0;         // frames per second, 0: as fast as possible
    int length = 8;          // data bytes, 0 to 8
    bool extended = false;
};
int Gen(const std::string& connect, const std::string& bus, const Load& load);

// isotp send|recv|dump: ISO-TP messages over a plain connection in raw
// mode, segmented by the tool itself, so that any socketcand serves.
struct IsotpOptions {
    std::string tx;          // identifier this side sends with, hex (8 digits: extended)
    std::string rx;          // identifier it listens to
    int blockSize = 0;       // recv: in its flow control
    std::string stmin;       // recv: milliseconds, 0 to 127 or 0.1 to 0.9
    std::string padding;     // hex byte: pads this side's frames, empty: none
    std::uint64_t count = 0; // recv, dump: stop after COUNT (0: without end)
};
// The message from `bytes` (hex, taken together), or each line of standard
// input when there are none.
int IsotpSend(const std::string& connect, const std::string& bus, const IsotpOptions& options,
              const std::vector<std::string>& bytes);
int IsotpRecv(const std::string& connect, const std::string& bus, const IsotpOptions& options);
int IsotpDump(const std::string& connect, const std::string& bus, const IsotpOptions& options);

// Sends each frame every `intervalMicros` by a cyclic job of the server's
// BCM mode, until interrupted or, with a count, `count` times each.
int SendEvery(const std::string& connect, const std::string& bus,
              const std::vector<std::string>& frames, std::int64_t intervalMicros,
              std::uint64_t count);

// Prints the bus's load every `intervalMicros` from its counters in control
// mode, as canbusload: frames and bits a second and, with a bitrate, the
// share of it; stops after `count` lines unless 0.
int Stat(const std::string& connect, const std::string& bus, std::uint32_t bitrate,
         std::int64_t intervalMicros, std::uint64_t count);

// This daemon's control-mode extensions. nodes prints the bus and a table
// of its nodes; fault sends "< fault WORDS >", with `forMillis` (0: none)
// as the fault's duration, and prints nothing unless refused.
int Nodes(const std::string& connect, const std::string& bus);
int Fault(const std::string& connect, const std::string& bus, const std::vector<std::string>& words,
          std::uint32_t forMillis);

} // namespace bus::tools
