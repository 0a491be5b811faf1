/*
 * Turns a command line into requests to a server's diagnostic port and turns the answers into text
 * and an exit code. The parser checks the words against the subcommand table and the protocol's
 * length limits before anything is sent. Runner then resolves the host and picks a branch by
 * subcommand name: commands answered by a single reply go through Simple, those that bring back
 * content through Fetch. Runner reads the arguments again without checking them, so options must
 * have passed the parser first. Results go to one stream and messages to the other.
 */
#include "tools/oxdiag/OxDiagTool.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "dev/NIM/diagnostics/OxDiagClient.h"
#include "dev/NIM/diagnostics/OxDiagProtocol.h"
#include "platform/net/OxInetAddress.h"

using namespace OxDiagProtocol;

namespace {

// One row serves the name lookup, the argument count check and the usage text. A new row also
// needs its own branch in Runner::Run, or the command parses and then ends there as unknown.
struct Subcommand {
  const char* name;
  const char* arguments;  // for the usage text
  size_t minArgs;
  size_t maxArgs;
  const char* help;
};

constexpr Subcommand kSubcommands[] = {
    {"list-traces", "", 0, 0, "list the published traces"},
    {"list-objects", "", 0, 0, "list the published self-descriptions"},
    {"query", "NAME", 1, 1, "tell whether a trace runs"},
    {"start", "NAME", 1, 1, "clear a trace and start it"},
    {"stop", "NAME", 1, 1, "stop a trace, keeping its contents"},
    {"set-mode", "NAME MODE", 2, 2, "set a stopped trace's mode: linear, streaming or circular"},
    {"get-mode", "NAME", 1, 1, "show a trace's mode"},
    {"resize", "NAME BYTES", 2, 2, "resize a stopped trace's buffer"},
    {"get-size", "NAME", 1, 1, "show a trace's buffer size"},
    {"fetch-raw", "NAME", 1, 1, "fetch a trace's raw records"},
    {"fetch-text", "NAME", 1, 1, "fetch a trace decoded as text"},
    {"write-raw", "NAME PATH", 2, 2, "make the server write a trace's raw records to PATH"},
    {"write-text", "NAME PATH", 2, 2, "make the server write a trace's decoded text to PATH"},
    {"decode-file", "NAME PATH", 2, 2, "make the server decode the raw file PATH and print the text"},
    {"describe", "NAME [LEVEL]", 1, 2, "fetch a self-description (level 1 general, 2 errors, 3 details)"},
    {"write-description", "NAME [LEVEL]", 1, 2, "make the server write a self-description to its dump file"},
};

// Matches the whole name, with case. The pointer refers to the constant table, so it stays valid;
// null means there is no such subcommand.
const Subcommand* FindSubcommand(const std::string& name) {
  for (const Subcommand& s : kSubcommands) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Accepts decimal text only if all of it is a number within min and max. "12x" fails because the
// parse stops before the end, and an empty text or a leading space fails too. The value is read as
// long long and compared before the cast, so 70000 for a uint16_t is refused instead of wrapping
// to 4464. `out` keeps its old value on failure.
template <typename T>
bool ParseNumber(const std::string& text, T min, T max, T& out) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < static_cast<long long>(min) ||
      value > static_cast<long long>(max)) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

// Takes one of the three names or a plain number from 0 to 1000. A number without a name here,
// such as 7, is passed on for the server to accept or refuse.
bool ParseMode(const std::string& text, int32_t& mode) {
  static const std::map<std::string, int32_t> kModes = {{"linear", 2}, {"streaming", 3}, {"circular", 4}};
  auto it = kModes.find(text);
  if (it != kModes.end()) {
    mode = it->second;
    return true;
  }
  return ParseNumber<int32_t>(text, 0, 1000, mode);
}

const char* ModeName(int32_t status) {
  switch (status) {
    case kStatusLinear: return "linear";
    case kStatusStreaming: return "streaming";
    case kStatusCircular: return "circular";
    default: return "unknown mode";
  }
}

// Carries out one parsed command. It keeps references to the options and streams, so these must
// outlive it.
class Runner {
 public:
  Runner(const OxDiagToolOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err), client_(server_, options.timeoutMillis) {}

  int Run() {
    // A host that does not resolve ends the run with the no-answer code before any request is
    // sent.
    if (!server_.GetOneAddress(options_.host)) {
      err_ << "oxdiag: cannot resolve host \"" << options_.host << "\"\n";
      return kOxDiagNoAnswer;
    }
    server_.SetPort(options_.port);
    // The client made in the constructor was given server_ before it had an address or port, so it
    // is replaced now that both are set.
    client_ = OxDiagClient(server_, options_.timeoutMillis);
    const std::string& c = options_.subcommand;
    // The list commands take no arguments, so the name stays empty for them.
    const std::string name = options_.arguments.empty() ? std::string() : options_.arguments[0];
    if (c == "list-traces") return List(kListTraces, "traces");
    if (c == "list-objects") return List(kListObjects, "self-descriptions");
    // A status other than running or stopped prints "?" and makes the exit code 1.
    if (c == "query") return Simple(kTraceQuery, name, 0, [&](const Reply& r) {
      out_ << name << ": " << (r.status == kStatusRunning ? "running" : r.status == kStatusStopped ? "stopped" : "?")
           << "\n";
      return r.status == kStatusRunning || r.status == kStatusStopped;
    });
    if (c == "start" || c == "stop") {
      bool start = c == "start";
      // Starting and stopping share one command; the argument tells them apart, 0 to start and 1
      // to stop.
      return Simple(kTraceOnOff, name, start ? 0 : 1, [&](const Reply& r) {
        if (r.status != kStatusOk) return Refused("the server refused to " + c + " the trace");
        out_ << name << ": " << (start ? "cleared and started" : "stopped") << "\n";
        return true;
      });
    }
    if (c == "set-mode") {
      int32_t mode = 0;
      // The result can be ignored because the parser has already refused any text that ParseMode
      // does not accept.
      ParseMode(options_.arguments[1], mode);
      return Simple(kSetMode, name, mode, [&](const Reply& r) {
        // Tested before the general refusal so that the user is told what to do: stop the trace
        // first.
        if (r.status == kStatusRunning) return Refused("the trace runs; stop it before changing its mode");
        if (r.status != kStatusOk) return Refused("the server refused mode " + options_.arguments[1]);
        out_ << name << ": mode set to " << options_.arguments[1] << "\n";
        return true;
      });
    }
    // The line is printed before the status is judged, so a status without a name shows as
    // "unknown mode".
    if (c == "get-mode") return Simple(kGetMode, name, 0, [&](const Reply& r) {
      out_ << name << ": " << ModeName(r.status) << "\n";
      return r.status != kStatusFailed;
    });
    if (c == "resize") {
      int32_t size = 0;
      ParseNumber<int32_t>(options_.arguments[1], 0, INT32_MAX, size);
      return Simple(kResize, name, size, [&](const Reply& r) {
        switch (r.status) {
          case kStatusOk: out_ << name << ": resized to " << size << " bytes\n"; return true;
          case kStatusRunning: return Refused("the trace runs; stop it before resizing");
          case kStatusSizeTooSmall: return Refused("the size is below the trace's minimum");
          case kStatusSizeTooLarge: return Refused("the size is above the trace's maximum");
          default: return Refused("the server could not resize the trace");
        }
      });
    }
    if (c == "get-size") return Simple(kGetSize, name, 0, [&](const Reply& r) {
      // The cast shows a size with the top bit set as a large positive number: -2147483648 prints
      // as 2147483648.
      out_ << name << ": " << static_cast<uint32_t>(r.value) << " bytes\n";
      return r.status == kStatusOk;
    });
    // Raw records are not decoded, so the --option value is not sent here, unlike for fetch-text.
    if (c == "fetch-raw") return Fetch(kSendRaw, name, 0);
    if (c == "fetch-text") return Fetch(kSendDecoded, name, options_.option);
    if (c == "write-raw" || c == "write-text") {
      const std::string& path = options_.arguments[1];
      return Simple(c == "write-raw" ? kWriteRaw : kWriteDecoded, name, options_.option, [&](const Reply& r) {
        if (r.status != kStatusOk) return PathRefused(path);
        out_ << name << ": written to \"" << path << "\" in the server's diagnostics directory\n";
        return true;
      }, path);
    }
    if (c == "decode-file") {
      const std::string& path = options_.arguments[1];
      // Two steps: the server first decodes the file, then the decoded text is fetched with the
      // same name and option. If the first step fails, its exit code is returned and nothing is
      // fetched.
      int code = Simple(kDecodeFile, name, options_.option, [&](const Reply& r) {
        // PathRefused runs only when the status is not OK, and it returns false, so the message
        // and the failure come together.
        return r.status == kStatusOk || PathRefused(path);
      }, path);
      return code != kOxDiagOk ? code : Fetch(kSendDecoded, name, options_.option);
    }
    // Level 1 applies when the optional LEVEL is left out.
    int32_t level = 1;
    if (options_.arguments.size() > 1) ParseNumber<int32_t>(options_.arguments[1], 1, 3, level);
    if (c == "describe") return Fetch(kSendPrintSelf, name, level);
    if (c == "write-description") return Simple(kWritePrintSelf, name, level, [&](const Reply& r) {
      if (r.status != kStatusOk) return Refused("the server could not write the dump file");
      out_ << name << ": written to its dump file in the server's diagnostics directory\n";
      return true;
    });
    // Reached by a name that has no branch above, for example when RunOxDiag is called with
    // options that did not come from the parser.
    err_ << "oxdiag: unknown subcommand \"" << c << "\"\n";
    return kOxDiagUsage;
  }

 private:
  // The result is false every time, so a `show` function can print its reason and fail in a single
  // return statement.
  bool Refused(const std::string& why) {
    err_ << "oxdiag: " << why << "\n";
    return false;
  }
  bool PathRefused(const std::string& path) {
    return Refused("the server refused or failed to use \"" + path +
                   "\" (paths must be relative and stay inside its diagnostics directory)");
  }

  // Reports the answers every command may get; true when `reply` is one of them.
  bool CommonFailure(const Reply& reply, const std::string& name, int& code) {
    // Here the status tells which kind of name was unknown, so one reply code covers both traces
    // and self-descriptions. `code` is written only when the function returns true.
    if (reply.code == kReplyUnknownName) {
      err_ << "oxdiag: the server has no " << (reply.status == kStatusUnknownObject ? "self-description" : "trace")
           << " named \"" << name << "\"\n";
      code = kOxDiagFailed;
      return true;
    }
    if (reply.code == kReplyUnknownCommand) {
      err_ << "oxdiag: the server does not know this command\n";
      code = kOxDiagFailed;
      return true;
    }
    if (reply.status == kStatusNoTraceObject) {
      err_ << "oxdiag: \"" << name << "\" has no trace object\n";
      code = kOxDiagFailed;
      return true;
    }
    return false;
  }

  // Sends one request and waits for its reply. No reply gives code 3, an answer from CommonFailure
  // gives code 1, and otherwise `show` prints the result and decides between 0 and 1. `show` runs
  // before this returns, so the lambdas may capture the caller's locals by reference.
  template <typename Show>
  int Simple(int32_t command, const std::string& name, int32_t argument, Show show, const std::string& path = {}) {
    Request r;
    r.command = command;
    r.argument = argument;
    r.name = name;
    r.path = path;
    Reply reply;
    std::string error;
    // The second argument tells the client whether this request carries a path.
    if (!client_.Call(r, !path.empty(), reply, error)) {
      err_ << "oxdiag: " << error << "\n";
      return kOxDiagNoAnswer;
    }
    int code = kOxDiagOk;
    if (CommonFailure(reply, name, code)) return code;
    return show(reply) ? kOxDiagOk : kOxDiagFailed;
  }

  int List(int32_t command, const char* what) {
    return Simple(command, "", 0, [&](const Reply& r) {
      for (const std::string& n : r.names) out_ << n << "\n";
      // r.value is the number published, which can exceed the names that fitted. With 40 published
      // and 25 in the reply, the 25 are listed and a note on the error stream gives both numbers;
      // the exit code is still 0.
      if (r.value > static_cast<int32_t>(r.names.size())) {
        err_ << "oxdiag: " << r.value << " " << what << " published, " << r.names.size()
             << " fit in the reply\n";
      }
      return true;
    });
  }

  // Streams the content to the output file or to out_, and maps each way the transfer can end to
  // an exit code.
  int Fetch(int32_t command, const std::string& name, int32_t argument) {
    Request r;
    r.command = command;
    r.argument = argument;
    r.name = name;
    std::ofstream file;
    if (!options_.output.empty()) {
      // Opened before the request, so a path that cannot be written fails without troubling the
      // server. The truncation also comes first: an existing file is emptied even when no content
      // follows. Binary mode keeps raw records byte for byte.
      file.open(options_.output, std::ios::binary | std::ios::trunc);
      if (!file) {
        err_ << "oxdiag: cannot write \"" << options_.output << "\"\n";
        return kOxDiagFailed;
      }
    }
    std::ostream& target = options_.output.empty() ? out_ : file;
    Reply reply;
    std::string error;
    switch (client_.Fetch(r, target, reply, error)) {
      case OxDiagClient::FetchResult::kContent:
        target.flush();
        return kOxDiagOk;
      // The server sent a plain reply in place of content, which is normally one of the common
      // failures; any other code is reported by its number.
      case OxDiagClient::FetchResult::kReply: {
        int code = kOxDiagFailed;
        if (!CommonFailure(reply, name, code)) err_ << "oxdiag: unexpected reply code " << reply.code << "\n";
        return code;
      }
      // Empty content and a silent server look the same from here, so the message names both and
      // the code is the one for no answer.
      case OxDiagClient::FetchResult::kNothing:
        err_ << "oxdiag: nothing arrived within " << options_.timeoutMillis
             << " ms (no server, or the content is empty)\n";
        return kOxDiagNoAnswer;
      case OxDiagClient::FetchResult::kError:
      default:
        err_ << "oxdiag: " << error << "\n";
        return kOxDiagNoAnswer;
    }
  }

  const OxDiagToolOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  // Must stay above client_: members are built in declaration order, and client_ is constructed
  // from server_.
  OxInetAddress server_;
  OxDiagClient client_;
};

}  // namespace

// The subcommand list comes from the table, so the help text cannot drift from what the parser
// accepts.
std::string OxDiagUsage() {
  std::ostringstream u;
  u << "usage: oxdiag --port PORT [--host HOST] [--timeout MS] [--output FILE] [--option N] SUBCOMMAND ARGS\n"
       "\n"
       "Reads the traces and self-descriptions that a running agent or service publishes on its\n"
       "diagnostic port (UDP).\n"
       "\n"
       "options:\n"
       "  --host HOST     the server (default 127.0.0.1)\n"
       "  --port PORT     its diagnostic port (required)\n"
       "  --timeout MS    how long to wait for an answer (default 5000)\n"
       "  --output FILE   write fetched content to FILE instead of standard output\n"
       "  --option N      decoder option for fetch-text, write-text, decode-file (default 0)\n"
       "  --help          this text\n"
       "\n"
       "subcommands:\n";
  for (const Subcommand& s : kSubcommands) {
    std::string head = std::string(s.name) + (*s.arguments ? " " : "") + s.arguments;
    // Pads the left column to 32 characters: "query NAME" has 10 and gets 22 spaces. A head of 32
    // or more still gets one space.
    u << "  " << head << std::string(head.size() < 32 ? 32 - head.size() : 1, ' ') << s.help << "\n";
  }
  u << "\nexit codes: 0 done, 1 the server refused or failed, 2 usage error, 3 no answer\n";
  return u.str();
}

// Starts from default options, so nothing is left over from an earlier parse. On failure `options`
// may be partly filled and only `error` is meant to be used.
bool ParseOxDiagCommandLine(const std::vector<std::string>& args, OxDiagToolOptions& options, std::string& error) {
  options = OxDiagToolOptions();
  bool havePort = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help wins wherever it stands, even after a subcommand, and skips the checks below, including
    // the one for --port. The exception is a word already taken as an option's value, as in
    // "--host --help".
    if (a == "--help" || a == "-h") {
      options.subcommand = "help";
      return true;
    }
    // Options count only before the subcommand; later words are arguments even with leading
    // dashes. That lets "resize t -5" reach the BYTES check, and makes "fetch-raw NAME --timeout
    // 1" fail on its argument count.
    if (a.rfind("--", 0) == 0 && options.subcommand.empty()) {
      // Comes before the option name is looked at, so an unknown option at the very end is
      // reported as lacking a value.
      if (i + 1 >= args.size()) {
        error = "option " + a + " needs a value";
        return false;
      }
      const std::string& value = args[++i];
      if (a == "--host") {
        options.host = value;
      } else if (a == "--port") {
        if (!ParseNumber<uint16_t>(value, 1, 65535, options.port)) {
          error = "--port needs a number from 1 to 65535, not \"" + value + "\"";
          return false;
        }
        // Kept apart from options.port so that the missing port can be reported after the other
        // checks.
        havePort = true;
      } else if (a == "--timeout") {
        if (!ParseNumber<int64_t>(value, 1, 600000, options.timeoutMillis)) {
          error = "--timeout needs milliseconds from 1 to 600000, not \"" + value + "\"";
          return false;
        }
      } else if (a == "--output") {
        options.output = value;
      } else if (a == "--option") {
        if (!ParseNumber<int32_t>(value, INT32_MIN, INT32_MAX, options.option)) {
          error = "--option needs a number, not \"" + value + "\"";
          return false;
        }
      } else {
        error = "unknown option " + a;
        return false;
      }
    } else if (options.subcommand.empty()) {
      options.subcommand = a;
    } else {
      options.arguments.push_back(a);
    }
  }
  if (options.subcommand.empty()) {
    error = "no subcommand given";
    return false;
  }
  const Subcommand* s = FindSubcommand(options.subcommand);
  if (s == nullptr) {
    error = "unknown subcommand \"" + options.subcommand + "\"";
    return false;
  }
  if (options.arguments.size() < s->minArgs || options.arguments.size() > s->maxArgs) {
    // Gives for example "query takes NAME" or "list-traces takes no arguments".
    error = std::string(s->name) + " takes " + (*s->arguments ? s->arguments : "no arguments");
    return false;
  }
  // Wherever there are arguments, the first one is the name. A length equal to kMaxName is already
  // too long; the longest allowed is one byte less.
  if (!options.arguments.empty() && options.arguments[0].size() >= kMaxName) {
    error = "names are at most " + std::to_string(kMaxName - 1) + " bytes";
    return false;
  }
  // The parsed value is thrown away here. The check only makes a wrong mode a usage error before
  // anything is sent; Runner parses the text again.
  if (options.subcommand == "set-mode") {
    int32_t mode = 0;
    if (!ParseMode(options.arguments[1], mode)) {
      error = "MODE is linear, streaming or circular, not \"" + options.arguments[1] + "\"";
      return false;
    }
  }
  if (options.subcommand == "resize") {
    int32_t size = 0;
    if (!ParseNumber<int32_t>(options.arguments[1], 1, INT32_MAX, size)) {
      error = "BYTES must be a positive number, not \"" + options.arguments[1] + "\"";
      return false;
    }
  }
  if ((options.subcommand == "describe" || options.subcommand == "write-description") &&
      options.arguments.size() > 1) {
    int32_t level = 0;
    if (!ParseNumber<int32_t>(options.arguments[1], 1, 3, level)) {
      error = "LEVEL is 1, 2 or 3, not \"" + options.arguments[1] + "\"";
      return false;
    }
  }
  // The prefix also matches write-description, whose second argument is a level checked just
  // above, so the length test changes nothing for it.
  if (options.subcommand.rfind("write-", 0) == 0 || options.subcommand == "decode-file") {
    if (options.arguments.size() > 1 && options.arguments[1].size() >= kMaxPath) {
      error = "paths are at most " + std::to_string(kMaxPath - 1) + " bytes";
      return false;
    }
  }
  // Last on purpose of order: a wrong subcommand or argument is reported even when the port is
  // missing too.
  if (!havePort) {
    error = "--port is required";
    return false;
  }
  return true;
}

int RunOxDiag(const OxDiagToolOptions& options, std::ostream& out, std::ostream& err) {
  // Help is answered before a Runner exists, so it needs neither a host nor a port.
  if (options.subcommand == "help") {
    out << OxDiagUsage();
    return kOxDiagOk;
  }
  Runner runner(options, out, err);
  return runner.Run();
}

// A parse failure goes to `err` with a pointer to --help and gives code 2; nothing has been sent
// at that point.
int OxDiagMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  OxDiagToolOptions options;
  std::string error;
  if (!ParseOxDiagCommandLine(args, options, error)) {
    err << "oxdiag: " << error << "\nRun \"oxdiag --help\" for the options and subcommands.\n";
    return kOxDiagUsage;
  }
  return RunOxDiag(options, out, err);
}
