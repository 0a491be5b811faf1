#pragma once
// A small registry of our own for what a Windows service keeps in the system
// registry: the service's description and its event-log source. It lives in one text
// file (by default "OxServiceRegistry.txt" beside the program), one value a line:
//   <key> TAB <value name> TAB <value>
// Keys are the registry paths the shell uses (for instance
// "SYSTEM\CurrentControlSet\Services\OxlumenDCAgent"). Every change rewrites the file
// through a flushed temporary file and a rename.
//
// Thread-safe within a process (one lock).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class OxServiceRegistry {
 public:
  static constexpr const char* kFileName = "OxServiceRegistry.txt";

  // Empty: the file beside the program.
  explicit OxServiceRegistry(std::string path = {});

  // False when absent.
  bool GetValue(const std::string& key, const std::string& name, std::string& value);
  // False when the file cannot be written or a text holds a tab or line end.
  bool SetValue(const std::string& key, const std::string& name, const std::string& value);
  // Removes the key and every value under it; true also when it was absent.
  bool DeleteKey(const std::string& key);
  const std::string& GetPath() const { return path_; }

 private:
  using Table = std::map<std::string, std::map<std::string, std::string>>;
  Table Load();
  bool Save(const Table& table);
  std::mutex mutex_;
  std::string path_;
};
