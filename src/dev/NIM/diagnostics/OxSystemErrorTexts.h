#pragma once
// This system's table of texts for the Windows error codes it reports, in English and
// German. Pure data; thread-safe.
#include <cstdint>

struct OxSystemErrorTextEntry {
  uint32_t code;
  const char* english;  // UTF-8
  const char* german;   // UTF-8
};

// The entry of `code`, or null when the table has none.
const OxSystemErrorTextEntry* OxFindSystemErrorText(uint32_t code);
