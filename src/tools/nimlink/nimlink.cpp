// nimlink: runs either end of the agent link from the command line.
//
//   nimlink serve --port P [--password TEXT] [--persist-base PATH] [--poller]
//                 [--diag-port P] [--bind A.B.C.D]
//   nimlink follow HOST:PORT [--password TEXT]
//   nimlink password TEXT
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimCollectorClient.h"
#include "dev/NIM/common/OxNimPoller.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"
#include "platform/comm/OxPELLETPassword.h"
#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxSignals.h"
#include "platform/log/OxEventLog.h"
#include "platform/net/OxInetAddress.h"
#include "platform/net/OxSelect.h"
#include "tools/nimlink/NimLinkCommands.h"

namespace {

using NimLinkCommands::Command;

constexpr const char* kUsage =
    "usage:\n"
    "  nimlink serve --port P [--password TEXT] [--persist-base PATH] [--poller] [--diag-port P] [--bind A.B.C.D]\n"
    "  nimlink follow HOST:PORT [--password TEXT]\n"
    "  nimlink password TEXT\n";

// Lines on standard output never interleave.
std::mutex g_outputMutex;
// Flushes while still holding the lock, because standard output to a pipe is buffered in blocks
// and a reader waiting for this line would otherwise not see it yet.
void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void PrintError(const std::string& line) {
  // Shares the lock with PrintLine, so an error and an output line do not mix when both streams go
  // to one terminal.
  std::lock_guard<std::mutex> hold(g_outputMutex);
  std::fprintf(stderr, "nimlink: %s\n", line.c_str());
  std::fflush(stderr);
}

// Reads standard input line by line until a stop signal (SIGINT, SIGTERM), "quit"
// (handle returns false) or, when `stopAtEnd`, the end of input. A line longer than
// 64 KiB is refused, not kept.
template <typename Handle>
void InputLoop(const OxStopSignalSet& stopSignals, bool stopAtEnd, Handle handle) {
  constexpr size_t kMaxLine = 64 * 1024;
  // Holds the unfinished line between reads, since a 4096-byte read can end in the middle of a
  // line or bring several.
  std::string pending;
  bool inputOpen = true;
  bool discarding = false;
  for (;;) {
    // Once input has ended, only the stop signal is watched. A closed input left in the list would
    // report ready each time and the loop would spin.
    std::vector<OxPollItem> items(inputOpen ? 2 : 1);
    items[0].fd = stopSignals.GetFd();
    if (inputOpen) items[1].fd = OxConsole::InputFd();
    if (WaitForAny(items, -1) < 0) return;
    // The stop signal is looked at before input, so lines that arrived but were not yet read are
    // dropped when both are ready.
    if (items[0].Fired()) return;
    if (!inputOpen || !items[1].Fired()) continue;
    char buffer[4096];
    const int64_t got = OxConsole::ReadInput(buffer, sizeof buffer);
    // End of input and a read error are treated alike. A last line without a newline is still
    // handled.
    if (got <= 0) {
      if (!pending.empty() && !discarding && !handle(pending)) return;
      if (stopAtEnd) return;
      inputOpen = false;
      continue;
    }
    for (int64_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        // While discarding, the handler is skipped: this newline ends the refused line, and the
        // next byte starts a fresh one.
        const bool keepGoing = discarding || handle(pending);
        pending.clear();
        discarding = false;
        if (!keepGoing) return;
      } else if (!discarding) {
        pending += buffer[i];
        // Tested after the byte is added, so a line of exactly 65536 bytes is kept and one more
        // byte refuses it. Setting discarding makes the error appear once per line.
        if (pending.size() > kMaxLine) {
          PrintError("line too long, ignored");
          pending.clear();
          discarding = true;
        }
      }
    }
  }
}

// A poller that only reports.
class ReportingPoller : public OxNimPoller {
 public:
  void Poll(uint32_t address) override { PrintLine("poll " + OxInetAddress::FormatDotted(address)); }
};

// Prints every change of the follower's map.
class ChangePrinter : public OxNimUserMapCallback {
 public:
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type, int32_t timestamp,
                 int32_t timeout) override {
    // Builds a new entry from the arguments, so the line shows the type and times of this change.
    // The constructor takes the timeout before the timestamp, the reverse of this method's
    // parameters.
    PrintLine(NimLinkCommands::FormatAdd(
        address.GetIpAddress(), OxNimUserEntry(entry.user, static_cast<OxNimAgentType>(type), timeout, timestamp)));
  }
  void RemoveRecord(const OxInetAddress& address, int32_t type) override {
    PrintLine(NimLinkCommands::FormatRemove(address.GetIpAddress(), type));
  }
};

// Prints the client's events: "event TYPE TEXT".
class EventPrinter : public OxEventSink {
 public:
  void Write(const OxEventRecord& event) override {
    PrintLine("event " + std::to_string(event.type) + " " + event.text);
  }
};

// Filled by ParseOptions for serve and follow alike. hasPort tells "--port 0", which leaves the
// choice of port to the system, from no port at all, while a diagPort of 0 means none was asked
// for.
struct Options {
  std::vector<std::string> positional;
  std::string password;
  bool hasPassword = false;
  std::string persistBase = "NimDcAgent";
  bool poller = false;
  uint16_t port = 0;
  bool hasPort = false;
  uint16_t diagPort = 0;
  std::string bind = "0.0.0.0";
};

// Starts at argv[2], since argv[1] is the mode. False means an error has already been printed, so
// the caller just sets the exit code.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the word after the option by moving i on, so the loop does not read that word again as
    // an option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        PrintError("missing value after " + arg);
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--password") {
      if (!value(options.password)) return false;
      options.hasPassword = true;
    } else if (arg == "--persist-base") {
      if (!value(options.persistBase)) return false;
    } else if (arg == "--poller") {
      options.poller = true;
    } else if (arg == "--bind") {
      if (!value(options.bind)) return false;
    } else if (arg == "--port" || arg == "--diag-port") {
      if (!value(text)) return false;
      uint16_t& target = arg == "--port" ? options.port : options.diagPort;
      if (!NimLinkCommands::ParsePort(text, target)) {
        PrintError("not a port: " + text);
        return false;
      }
      if (arg == "--port") options.hasPort = true;
    } else if (arg.rfind("--", 0) == 0) {
      PrintError("unknown option " + arg);
      return false;
    } else {
      options.positional.push_back(arg);
    }
  }
  return true;
}

// Runs the agent and feeds it typed commands until the input loop ends. Returns 2 for bad
// arguments, 1 when the agent cannot start and 0 after a normal stop.
int Serve(const Options& options, const OxStopSignalSet& stopSignals) {
  if (!options.hasPort || !options.positional.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  OxInetAddress bind;
  if (!bind.SetIpAddress(options.bind)) {
    PrintError("not an IPv4 address: " + options.bind);
    return 2;
  }
  if (options.diagPort != 0) OxRegistrationManager::Instance(options.diagPort);
  // Declared before the agent so that it is destroyed after it, as the agent is given its address.
  ReportingPoller poller;
  OxNimAgent agent;
  OxNimAgentParameters parameters;
  parameters.persistBaseName = options.persistBase;
  parameters.port = options.port;
  parameters.password = OxPELLETPassword::Derive(makeWideString(options.password));
  parameters.poller = options.poller ? &poller : nullptr;
  parameters.bindAddress = bind;
  if (!agent.Start(parameters)) {
    PrintError("cannot listen on port " + std::to_string(options.port) + ": " + agent.GetLastError());
    return 1;
  }
  OxNimUserMap& map = agent.GetCollector()->GetUserMap();
  // Asks the agent for its port, because with "--port 0" the number is known only after the start.
  // A calling program can wait for this line before it connects.
  PrintLine("listening on " + std::to_string(agent.GetPort()));
  InputLoop(stopSignals, true, [&](const std::string& line) {
    std::string error;
    const auto command = NimLinkCommands::Parse(line, error);
    if (!command) {
      PrintError(error);
      return true;
    }
    switch (command->kind) {
      case Command::Kind::Add:
        agent.AddUser(command->address, command->name, command->domain, command->type, command->ttl);
        break;
      case Command::Kind::Remove:
        map.RemoveEntry(command->address, command->type, true);
        break;
      case Command::Kind::Dump: {
        // The dump is built first and then written in one piece under the output lock, so no poll
        // line lands inside it and the lock is not held while the map is walked.
        std::ostringstream text;
        map.PrintSelf(text, 1);
        std::lock_guard<std::mutex> hold(g_outputMutex);
        std::fputs(text.str().c_str(), stdout);
        std::fflush(stdout);
        break;
      }
      case Command::Kind::Quit:
        return false;
      case Command::Kind::Poll:
        PrintError("poll is a command of follow");
        break;
      case Command::Kind::Empty:
        break;
    }
    return true;
  });
  agent.Stop();  // every connection ends; the map is saved a final time
  return 0;
}

// Keeps a copy of a remote agent's map, prints its changes and sends the poll requests typed on
// input. End of input does not stop it; a stop signal or "quit" does.
int Follow(const Options& options, const OxStopSignalSet& stopSignals) {
  std::string host;
  uint16_t port = 0;
  // The count is tested first, as positional[0] exists only then.
  if (options.positional.size() != 1 || !NimLinkCommands::ParseHostPort(options.positional[0], host, port) ||
      options.hasPort || options.poller || options.diagPort != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  OxApplication application("nimlink");
  OxEventLog::SetSink(std::make_shared<EventPrinter>());
  OxNimUserMap map("", false);
  map.Start();
  ChangePrinter printer;
  // Registered before the client starts, so the entries of the first transfer are printed too.
  map.AddCallback(&printer);
  OxNimCollectorClient client(&map, makeWideString(host), port,
                              OxPELLETPassword(makeWideString(options.password), false));
  client.Start();
  InputLoop(stopSignals, false, [&](const std::string& line) {
    std::string error;
    const auto command = NimLinkCommands::Parse(line, error);
    if (!command) {
      PrintError(error);
      return true;
    }
    if (command->kind == Command::Kind::Quit) return false;
    if (command->kind == Command::Kind::Poll) {
      if (!client.IsConnected()) PrintError("not connected; request not sent");
      client.TriggerWksPolling(command->address);
    } else if (command->kind != Command::Kind::Empty) {
      PrintError("follow reads only \"poll A.B.C.D\" and \"quit\"");
    }
    return true;
  });
  client.Stop();
  // The client's thread uses the map and, through it, the printer, so it has to end before the
  // callback is removed and both go out of scope.
  client.WaitForThread();
  map.RemoveCallback(&printer);
  // Left until the client has ended, so that events from its shutdown can still be printed.
  OxEventLog::SetSink(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string mode = argv[1];
  // Handled before ParseOptions, so a TEXT that begins with "--" is derived as it stands.
  if (mode == "password") {
    if (argc != 3) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    PrintLine(makeString(OxPELLETPassword::Derive(makeWideString(argv[2]))));
    return 0;
  }
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  // Stop signals end the input loop: they stay pending, and it watches for them.
  OxStopSignalSet stopSignals;
  // Without this, on POSIX systems a write to a closed pipe would kill the process, and serve
  // would miss its final save.
  OxIgnoreBrokenPipe();
  try {
    if (mode == "serve") return Serve(options, stopSignals);
    if (mode == "follow") return Follow(options, stopSignals);
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
