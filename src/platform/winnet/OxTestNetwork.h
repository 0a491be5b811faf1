#pragma once
// For tests: a simulated network in a fresh temporary directory, installed as the current
// back-end for the object's lifetime. Write replaces the file the way an editor saves it
// (new file, then rename), so the next call sees the change.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/winnet/OxSimulatedWinNet.h"

namespace oxwin {

class OxTestNetwork {
 public:
  explicit OxTestNetwork(const std::string& json) {
    std::string pattern = (std::filesystem::temp_directory_path() / "oxnet-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    dir_ = pattern;
    file_ = dir_ + "/network.json";
    Write(json);
    net_ = std::make_shared<OxSimulatedWinNet>(file_);
    scope_ = std::make_unique<OxWinNetScope>(net_);
  }
  ~OxTestNetwork() {
    scope_.reset();
    net_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  OxTestNetwork(const OxTestNetwork&) = delete;
  OxTestNetwork& operator=(const OxTestNetwork&) = delete;

  void Write(const std::string& json) {
    std::string tmp = file_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << json;
    }
    std::filesystem::rename(tmp, file_);
  }
  const std::string& File() const { return file_; }
  OxSimulatedWinNet& Net() { return *net_; }
  std::shared_ptr<OxSimulatedWinNet> Shared() { return net_; }

 private:
  std::string dir_, file_;
  std::shared_ptr<OxSimulatedWinNet> net_;
  std::unique_ptr<OxWinNetScope> scope_;
};

}  // namespace oxwin
