#pragma once
// The deployment settings of "oxlumen.ini": where the policy server is, how long to
// wait for it, the locator broadcast and the comm framework's connection settings.
//
// The constructor reads the file once (section "PolicyServer"). Read status: 0, or the
// first problem met: 0x30710002 the file cannot be opened or locked (one event, and
// the rest keeps its defaults), 0x20710003 no PolicyServerIP (event), 0x20710004 no
// valid PolicyServerPort (event), 0x20710005 no valid PolicyServerWaitTime. Events go
// to category 0x718000.
//
// Thread-safe: the text members are read under the read lock, written under the
// write lock.
#include <cstdint>
#include <string>

#include "platform/comm/OxCommFramework.h"
#include "platform/foundation/OxFile.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"

class OxIniParameters {
 public:
  static constexpr const char* kFileName = "oxlumen.ini";
  static constexpr const char* kSection = "PolicyServer";
  static constexpr const char* kDefaultAddress = "127.0.0.1";
  static constexpr uint16_t kDefaultPort = 55806;
  static constexpr uint32_t kDefaultWaitMinutes = 5;
  static constexpr uint32_t kMaxWaitMinutes = 1439;
  static constexpr uint32_t kUnreadable = 0x30710002;
  static constexpr uint32_t kNoAddress = 0x20710003;
  static constexpr uint32_t kNoPort = 0x20710004;
  static constexpr uint32_t kNoWaitTime = 0x20710005;

  explicit OxIniParameters(OxPath file = kFileName);

  // Appends "address:port"; returns the read status.
  uint32_t GetPolicyServerLocation(std::string& location);
  uint32_t GetWaitTime(uint32_t& minutes);
  // Writes PolicyServerWaitTime and keeps it on success; the write's code otherwise
  // (0x303 for a value outside 0 to 1439).
  uint32_t SetWaitTime(uint32_t minutes);
  OxConnectionSettings GetConnectionSettings();
  // The number under the application's name in section "CommunicationPorts" when it
  // lies in 1 to 65535, else 0. Always returns 0.
  uint32_t GetCommPort(const OxWString& applicationName, uint16_t& port);
  uint16_t GetBroadcastPort();
  uint32_t GetBroadcastResponseTimeout();
  uint32_t GetStatus();

 private:
  // False when the file could not be opened or locked (status and event set).
  bool Read(const char* key, std::string& value, bool& found);

  const OxPath file_;
  OxRWMutex lock_;
  std::string address_ = kDefaultAddress;
  uint16_t port_ = kDefaultPort;
  uint32_t waitMinutes_ = kDefaultWaitMinutes;
  uint16_t broadcastPort_ = 0;
  uint32_t broadcastTimeout_ = 10;
  OxConnectionSettings connection_;
  uint32_t status_ = 0;
};
