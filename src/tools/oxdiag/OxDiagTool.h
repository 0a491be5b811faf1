#pragma once
// The operator tool for the diagnostic port: command-line parsing and the run of one
// subcommand, kept apart from main so that tests drive them in-process.
//
// Exit codes: 0 success; 1 the server answered with a failure (unknown name, refused
// path, a status that is not success); 2 a usage error; 3 no answer (time-out) or a
// socket failure.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct OxDiagToolOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int64_t timeoutMillis = 5000;
  std::string output;  // file for fetched content; empty: standard output
  int32_t option = 0;  // decoder option
  std::string subcommand;
  std::vector<std::string> arguments;
};

constexpr int kOxDiagOk = 0;
constexpr int kOxDiagFailed = 1;
constexpr int kOxDiagUsage = 2;
constexpr int kOxDiagNoAnswer = 3;

// False with `error` set for a bad command line (unknown option or subcommand, wrong
// argument count, a number out of range). "--help" gives true with subcommand "help".
bool ParseOxDiagCommandLine(const std::vector<std::string>& args, OxDiagToolOptions& options, std::string& error);
// The usage text.
std::string OxDiagUsage();
// Runs the parsed command; prints results to `out` and messages to `err`.
int RunOxDiag(const OxDiagToolOptions& options, std::ostream& out, std::ostream& err);
// Parses and runs (argv[0] excluded).
int OxDiagMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
