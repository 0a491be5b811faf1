#pragma once
// A small service for the framework's tests: echoes text and announces changes.
#include <atomic>

#include "platform/comm/OxService.h"

class OxEchoBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxEcho"; }
  virtual uint32_t Echo(const OxWString& in, OxWString& out) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override {
    if (method != "Echo1") return false;
    OxWString text, answer;
    in >> text;
    out << Echo(text, answer) << answer;
    return true;
  }
};

class OxEchoService : public OxServiceImpl<OxEchoBase> {
 public:
  OxEchoService() { ++instances; }
  // Withdrawn here, while the whole object still exists: a connection thread that is
  // dropping a closed peer's callbacks may still be calling into it.
  ~OxEchoService() override {
    Close();
    CloseCA();
    --instances;
  }
  uint32_t GetVersion(int& version) override {
    version = 7;
    return 0;
  }
  uint32_t Echo(const OxWString& in, OxWString& out) override {
    out = OxWString(u"echo:") + in;
    return in == u"fail" ? 0x12345678u : 0u;
  }
  // Tells the callbacks under `path` that `changed` changed.
  void Announce(const OxWString& path, const OxWString& changed) {
    OxData data;
    data.changedPath = changed;
    Notify(path, &data);
  }
  static inline std::atomic<int> instances{0};
};

class OxEchoProxy : public OxServiceProxy<OxEchoBase> {
 public:
  uint32_t Echo(const OxWString& in, OxWString& out) override {
    return CallMethod("Echo1", [&](OxCommStream& s) { s << in; }, [&](OxCommStream& s) { s >> out; });
  }
};
