#pragma once
// Application-log conventions: the categories and message identifiers this system
// writes, and one call that writes an entry through the event-log stream.
#include <cstdint>
#include <string_view>

namespace OxNimEvent {
// Categories.
constexpr uint32_t kAgentCategory = 0x1558000;         // the agent's own sources
constexpr uint32_t kServiceShellCategory = 0x12C8000;  // the service shell
constexpr uint32_t kIniReaderCategory = 0x718000;      // the "oxlumen.ini" reader
constexpr uint32_t kLumoServiceCategory = 0xCC8000;    // the identification service

// Message identifiers.
constexpr uint32_t kAgentMessage = 0x10010001;   // agent message with a text
constexpr uint32_t kAgentWarning = 0x20010001;   // agent warning with a text
constexpr uint32_t kAgentFailure = 0x30010001;   // agent failure with a text
constexpr uint32_t kIniUnreadable = 0x30710002;  // "oxlumen.ini" unreadable
constexpr uint32_t kServiceStarted = 0x112C0014;
constexpr uint32_t kServiceStopped = 0x112C0015;
constexpr uint32_t kServiceStartFailed = 0x412C0016;
constexpr uint32_t kUninstallFailed = 0x112C0018;
constexpr uint32_t kUpgradeFailed = 0x112C0019;
constexpr uint32_t kInstallDuringUpgradeFailed = 0x112C001A;
constexpr uint32_t kLogonRightFailed = 0x112C001B;
}  // namespace OxNimEvent

// Writes one entry (identifier, category, source file and line, the text) when the
// application singleton exists; a failing write is not reported. Thread-safe.
void OxNimLogEvent(uint32_t messageId, uint32_t category, const char* file, int line,
                   std::u16string_view text);
// The narrow text is converted to wide first.
void OxNimLogEvent(uint32_t messageId, uint32_t category, const char* file, int line,
                   std::string_view text);
