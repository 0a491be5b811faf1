#pragma once
// Text helpers of domain polling: names from outside (session lists, controllers,
// "dc_config.txt") pass through Safe before they go into a trace or log line, so no
// name can start a line of its own. Thread-safe, no state.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/OxString.h"

namespace OxPollingText {
// UTF-8 of `wide` with control characters written as escapes (\n, \r, \t, \xNN).
std::string Safe(std::u16string_view wide);
std::string Safe(std::string_view utf8);
// "tid: <id>" of the calling thread (no trailing blank).
std::string Tid();
// The fixed support reference appended to access-denied (5) and bad-path (53) reports.
extern const char16_t kSupportReference[];
// True for the codes that get the support reference.
inline bool WantsSupportReference(uint32_t code) { return code == 5 || code == 53; }
// The wide decimal text of a number.
OxWString Decimal(uint64_t value);
}  // namespace OxPollingText
