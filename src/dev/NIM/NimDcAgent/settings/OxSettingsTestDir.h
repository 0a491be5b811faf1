#pragma once
// A temporary directory for the settings tests, removed at the end, with whole-file
// writes and reads.
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/OxTestFiles.h"

class OxSettingsTestDir : public OxTempDir {
 public:
  OxSettingsTestDir() : OxTempDir("nim_settings") {}
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(File(name), std::ios::binary) << text;
    return File(name);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};
