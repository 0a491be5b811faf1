#pragma once
// Sectioned INI file operations: every call opens the file, locks its first
// kLockLength bytes, reads or rewrites it and closes it.
//
// Format: a line starting with "[" is a section header (the name runs to the next "]",
// trimmed); other lines are key "=" value, split at the first "=", both trimmed.
// Names are compared exactly. Lines the writer adds end with "\r\n".
//
// Locking: readers take a shared lock, writers an exclusive one. A lock held by
// someone else is retried once a second, kLockRetries times, then the call fails with
// kFileError; so a file locked for ever costs about ten seconds, never a hang.
// Rewrites go through "ini.tmp" in the file's directory (locked as well, after the
// file): the new text is written there, flushed to disk and renamed over the file, so
// a crash leaves the old file or the new one, never a mixture; and since a writer
// re-reads the file under its lock, two processes changing one file at once keep both
// changes.
//
// Thread-safe: any thread, any process.
#include <cstdint>
#include <string>

#include "platform/foundation/OxFile.h"

namespace OxIniFile {
constexpr uint32_t kOk = 0;
constexpr uint32_t kFileError = 0x300;    // cannot be opened, locked or rewritten
constexpr uint32_t kNoSection = 0x301;
constexpr uint32_t kNoKey = 0x302;
constexpr uint32_t kBadName = 0x303;      // a section, key or value that would break the file
constexpr uint32_t kNoMemory = static_cast<uint32_t>(-3);

constexpr uint64_t kLockLength = 10000;
constexpr int kLockRetries = 10;
constexpr size_t kMaxLineLength = 1023;     // the reader cuts longer lines there
constexpr size_t kMaxFileBytes = 1u << 20;  // a larger file is refused (kFileError)
constexpr const char* kTempName = "ini.tmp";

uint32_t ReadText(const OxPath& file, const std::string& section, const std::string& key,
                  std::string& value);
// On kOk `number` is atoi of the value (clamped to the int range).
uint32_t ReadNumber(const OxPath& file, const std::string& section, const std::string& key,
                    int& number);
// Replaces the key's line, inserts it after the section header, or appends the
// section; creates the file (owner read and write) when missing.
uint32_t WriteText(const OxPath& file, const std::string& section, const std::string& key,
                   const std::string& value);
uint32_t WriteNumber(const OxPath& file, const std::string& section, const std::string& key,
                     int number);
// Removes the section's "key=..." lines (the key directly followed by "=", apart from
// blanks before the key); kOk also when there was none.
uint32_t DeleteKey(const OxPath& file, const std::string& section, const std::string& key);

// The text-level rules, for tests and the fuzz target.
uint32_t FindInText(const std::string& text, const std::string& section, const std::string& key,
                    std::string& value);
std::string WriteInText(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value);
std::string DeleteInText(const std::string& text, const std::string& section, const std::string& key);

// Retry count and pause between lock attempts (tests shorten them; process-wide).
void SetLockRetry(int retries, int64_t pauseMillis);
}  // namespace OxIniFile
