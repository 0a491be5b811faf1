#pragma once
// The agent's process-wide tuning values from "lumo.ini".
//
// The values are statics with built-in defaults; Load replaces each one whose key is
// present with an accepted value, and leaves the others as they are (a key removed
// from the file keeps its last value until the process restarts). An out-of-range
// number logs an agent event (0x10010001, category 0x1558000) naming the key, the
// value and the accepted range.
//
// Threads: the statics are written only by Load, which the application runs inside a
// rebuild while none of the objects that read them exist; everyone else reads them
// without a lock. The object registers itself for the diagnostic dumps under
// "Nim Ini Parameters" while it lives (not when another object holds the name).
#include <cstdint>
#include <ostream>
#include <string>

#include "dev/NIM/NimDcAgent/settings/OxIniKeyReader.h"
#include "platform/foundation/OxPrintSelf.h"

class OxDcAgentIniParams : public OxPrintSelf {
 public:
  static constexpr const char* kFileName = "lumo.ini";
  static constexpr const char* kRegistrationName = "Nim Ini Parameters";

  // Defaults.
  static constexpr uint32_t kDefaultIpCleanLifetime = 7200;
  static constexpr uint32_t kDefaultIpCleanInterval = 600;
  static constexpr uint32_t kDefaultDiscoverInterval = 86400;
  static constexpr uint32_t kDefaultStartDelay = 0;
  static constexpr uint32_t kDefaultMaxIgnoreListSize = 70000;

  // The values, seconds unless said otherwise.
  static inline uint32_t IpCleanLifetime = kDefaultIpCleanLifetime;  // >= 120, or 0
  static inline uint32_t IpCleanInterval = kDefaultIpCleanInterval;  // 30 to 3600
  static inline bool IgnoreRepeats = true;
  static inline uint32_t DiscoverInterval = kDefaultDiscoverInterval;  // >= 3600, or 0: off
  static inline bool IgnoreLocalLogins = false;
  static inline bool IgnoreDollarSign = true;
  static inline bool AllDollarSign = true;
  static inline bool VerifyUserDomain = false;
  static inline bool VerifyTracing = true;
  static inline bool UseUserService = true;
  static inline bool UseNetBIOS = false;
  static inline bool UseFileTrace = false;
  static inline bool UseWinixTrace = false;
  static inline bool StripNonSpaceCharacters = false;
  static inline uint32_t StartDelay = kDefaultStartDelay;                // 0 to 120
  static inline uint32_t MaxIgnoreListSize = kDefaultMaxIgnoreListSize;  // entries, >= 5000, or 0

  explicit OxDcAgentIniParams(std::string fileName = kFileName);
  ~OxDcAgentIniParams() override;
  OxDcAgentIniParams(const OxDcAgentIniParams&) = delete;
  OxDcAgentIniParams& operator=(const OxDcAgentIniParams&) = delete;

  // Reads every tuning key. False, with "Could not open ini file: <name>" on standard
  // error, when the file cannot be opened; the values then stay as they were.
  bool Load();
  void PrintSelf(std::ostream& out, int level) override;
  const std::string& GetFileName() const { return fileName_; }

  // Restores every built-in default (tests, and nothing else).
  static void ResetToDefaults();

 private:
  // Number rule: absent or empty false; a maximum of 0 means no upper bound and then
  // 0 is always accepted; out of range logs the event. Unsigned 32-bit comparison.
  bool ReadNumber(const char* key, uint32_t& value, uint32_t minimum, uint32_t maximum);
  // "true"/"on" and "false"/"off", ignoring case; anything else false.
  bool ReadFlag(const char* key, bool& flag);

  std::string fileName_;
  OxIniKeyReader reader_;
  bool registered_ = false;
};

// atoi without undefined behaviour: optional leading white space and sign, then
// digits up to the first non-digit; a value beyond the int range is clamped to it.
int OxIniAtoi(const std::string& text);
