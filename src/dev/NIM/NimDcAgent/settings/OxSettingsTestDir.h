#pragma once
// A temporary directory for the settings tests, removed at the end.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class OxSettingsTestDir {
 public:
  OxSettingsTestDir() {
    char pattern[] = "/tmp/nim_settings_XXXXXX";
    path_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  }
  ~OxSettingsTestDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(File(name), std::ios::binary) << text;
    return File(name);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};
