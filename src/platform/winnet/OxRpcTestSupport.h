#pragma once
// Helpers of the rpc back-end's tests against real Samba servers: bounded polling, free
// loopback ports, shell commands with their output, per-test folders and owner-only
// credentials files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/net/OxSocket.h"

namespace oxwin::rpctest {

namespace fs = std::filesystem;

// Polls `done` until it holds or `seconds` have passed; false on the deadline.
inline bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A free TCP port on `address` (host order).
inline uint16_t FreePort(uint32_t address) {
  OxTcpSocket probe{OxInetAddress(address, 0)};
  probe.Listen(1);
  return probe.GetLocalAddress().GetPort();
}

// Runs `command` through the shell; its standard output, and its exit status in `status`.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> chunk{};
  while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  int rc = ::pclose(pipe);
  if (status) *status = WEXITSTATUS(rc);
  return output;
}

// A new folder of its own (mkdtemp: a name nobody could prepare, for the owner only);
// throws when none can be made.
inline fs::path FreshTempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  return pattern;
}

// A fresh folder for the running test.
inline fs::path TestDir() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return FreshTempDir("ox_rpc_" + std::string(test->name()) + "_");
}

// Writes an owner-only credentials file.
inline std::string Credentials(const fs::path& dir, const std::string& user, const std::string& password, uint16_t port,
                        int timeout = 5) {
  fs::path file = dir / "credentials";
  std::ofstream(file) << "user=" << user << "\npassword=" << password << "\nport=" << port << "\ntimeout=" << timeout
                      << "\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  return file.string();
}

}  // namespace oxwin::rpctest
