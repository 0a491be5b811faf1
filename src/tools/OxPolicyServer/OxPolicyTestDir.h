#pragma once
// A fresh temporary directory for one test, removed with everything in it afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

class OxPolicyTestDir {
 public:
  OxPolicyTestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "oxpolicy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OxPolicyTestDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  OxPolicyTestDir(const OxPolicyTestDir&) = delete;
  OxPolicyTestDir& operator=(const OxPolicyTestDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};
