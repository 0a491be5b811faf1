#pragma once
// Test helpers of domain polling: trace lines written to a file of their own, the
// application log captured, names resolved from a table.
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxFile.h"
#include "platform/log/OxEventLog.h"
#include "platform/net/OxDnsCache.h"

namespace oxpolltest {

inline OxWString W(const char* utf8) { return OxWString::FromUtf8(utf8); }

inline std::string TempPath(const std::string& stem) {
  static std::mt19937_64 random{std::random_device{}()};
  return "/tmp/" + stem + "_" + std::to_string(random());
}

// Switches tracing on into a file of the test's own; Lines() reads it back.
class TraceCapture {
 public:
  TraceCapture() : path_(TempPath("polltrace")), logger_(0, true, path_) {
    logger_.setYourself();
    logger_.init();
  }
  ~TraceCapture() {
    logger_.shutdown();
    std::remove(path_.c_str());
  }
  std::vector<std::string> Lines() const {
    std::string text;
    OxFileSystem::ReadFile(path_, text);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  bool Contains(const std::string& what) const {
    for (const std::string& line : Lines()) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string path_;
  OxNimDcLogger logger_;
};

// The application object (events are written only while it exists) and the events.
class EventCapture {
 public:
  EventCapture() : app_("NimDcAgent") {}
  std::vector<OxEventRecord> Events() { return capture_.Sink().GetEvents(); }
  size_t CountContaining(const std::string& what) {
    size_t n = 0;
    for (const OxEventRecord& e : Events()) n += e.text.find(what) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  OxEventCaptureScope capture_;
  OxApplication app_;
};

// Names from a table (any case), host-order keys. The DNS cache asks in lower case.
class TableResolver : public OxResolver {
 public:
  explicit TableResolver(const std::map<std::string, uint32_t>& names) {
    for (const auto& [name, address] : names) names_[OxString(name).ToLower()] = address;
  }
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) override {
    auto it = names_.find(name);
    if (it == names_.end()) return false;
    out = {it->second};
    return true;
  }

 private:
  std::map<std::string, uint32_t> names_;
};

// Installs a resolver for the test and restores the system one.
class ResolverScope {
 public:
  explicit ResolverScope(std::shared_ptr<OxResolver> resolver) { OxDnsCache::SetResolver(std::move(resolver)); }
  ~ResolverScope() { OxDnsCache::UseSystemResolver(); }
};

}  // namespace oxpolltest
