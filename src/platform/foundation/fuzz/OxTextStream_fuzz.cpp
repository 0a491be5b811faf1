// Feeds arbitrary bytes to the UTF-8/UTF-16 conversions, the case mapping and the
// binary stream reads, checking that conversions are well-formed and round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/foundation/OxBStream.h"
#include "platform/foundation/OxString.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsWellFormedUtf16(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  // UTF-8 in: always well-formed UTF-16 out, never longer than the input in units,
  // and its UTF-8 form converts back to the same units.
  std::u16string wide = OxIString::UTF8ToWide(bytes);
  Check(IsWellFormedUtf16(wide));
  Check(wide.size() <= bytes.size());
  Check(OxIString::UTF8ToWide(OxIString::WideToUTF8(wide)) == wide);

  // The same bytes as raw UTF-16 (lone surrogates included).
  std::u16string raw(size / 2, u'\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char16_t>((data[2 * i] << 8) | data[2 * i + 1]);
  std::string utf8 = OxIString::WideToUTF8(raw);
  Check(IsWellFormedUtf16(OxIString::UTF8ToWide(utf8)));
  OxWString lower(raw);
  lower.ToLower();
  OxWString upper(raw);
  upper.ToUpper();
  (void)OxWString(raw).ICompare(wide);
  OxWString trimmed(raw);
  trimmed.Trim();
  Check(trimmed.size() <= raw.size());

  // Binary stream reads driven by the data: lengths come from the input itself, as
  // they do from a peer. Every read either succeeds within the data or throws, and
  // reading ahead from the device changes none of the values read.
  auto readOps = [&](size_t readAhead) {
    OxStringDevice device(bytes);
    OxBStream in(device);
    in.SetReadAhead(readAhead);
    std::u16string values;
    auto add32 = [&values](uint32_t v) {
      values += static_cast<char16_t>(v >> 16);
      values += static_cast<char16_t>(v);
    };
    try {
      for (int i = 0; i < 64; ++i) {
        uint16_t op = in.ReadUInt16();
        values += static_cast<char16_t>(op);
        switch (op % 4) {
          case 0: add32(in.ReadUInt32()); break;
          case 1: {
            std::u16string read = in.ReadWString(in.ReadUInt16());
            Check(read.size() * 2 <= size);
            values += read;
            break;
          }
          case 2: {
            std::string read = in.ReadBytes(in.ReadUInt32());
            Check(read.size() <= size);
            for (unsigned char c : read) values += static_cast<char16_t>(c);
            break;
          }
          default: add32(static_cast<uint32_t>(in.ReadInt32())); break;
        }
        Check(in.Buffered() <= size);
      }
    } catch (const OxStreamException&) {
      values += u"<end>";
    }
    return values;
  };
  const size_t readAhead = size == 0 ? 1 : 1 + data[0] * 67u;
  Check(readOps(0) == readOps(readAhead));

  // Alternating partial and exact reads with read-ahead deliver exactly the input, in
  // order, and stop at its end.
  OxStringDevice device(bytes);
  OxBStream in(device);
  in.SetReadAhead(readAhead);
  std::string got;
  char chunk[97];
  try {
    for (size_t step = 1;; step = step % sizeof chunk + 1) {
      const size_t n = in.ReadSome(chunk, step);
      Check(n <= step);
      if (n == 0) break;
      got.append(chunk, n);
      in.ReadExact(chunk, step / 2);
      got.append(chunk, step / 2);
    }
  } catch (const OxStreamException&) {
  }
  Check(got.size() <= size && bytes.compare(0, got.size(), got) == 0);
  return 0;
}
