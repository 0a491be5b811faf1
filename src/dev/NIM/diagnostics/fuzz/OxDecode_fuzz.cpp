// Feeds arbitrary bytes as raw trace records to both decoders.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "dev/NIM/diagnostics/OxDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OxTextDecode* text = new OxTextDecode;
  static OxHEXDecode* hex = new OxHEXDecode;
  std::ostringstream out;
  text->Decode(data, size, out, 0);
  hex->Decode(data, size, out, 0);
  return 0;
}
