/*
 * Turns a buffer of trace records into readable text, either as plain strings or as a hex dump.
 * Decode cuts the buffer into records, has the subclass's MakeItem wrap each one, and prints and
 * drops the items batch by batch while holding lock_. The output stream is what can stop it early:
 * LimitedStringBuffer refuses bytes past its limit, the stream then fails, and Decode ends its
 * walk after that batch.
 */
#include "dev/NIM/diagnostics/OxDecode.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "dev/NIM/diagnostics/OxLineTrace.h"

namespace {
constexpr char kSeparator[] = "-----------------------------------------\n";
constexpr size_t kBytesPerLine = 16;

bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }
}  // namespace

void OxDecodeData::PrintTimeLine(std::ostream& out) const {
  time_t t = static_cast<time_t>(seconds_);
  struct tm local {};
  char text[32] = {};
  // ctime's form: "Thu Dec 17 10:41:29 2026\n".
  if (localtime_r(&t, &local) == nullptr || asctime_r(&local, text) == nullptr) {
    // Padded to 19 characters because the write below takes exactly 19; unpadded, this
    // 14-character text would be followed by NUL bytes.
    std::snprintf(text, sizeof(text), "%-19s", "(invalid time)");
  }
  out << kSeparator << "Time = ";
  // Takes weekday to seconds ("Thu Dec 17 10:41:29" is 19 characters) and leaves out the year,
  // which has to come after the milliseconds.
  out.write(text, 19);
  char year[16];
  std::snprintf(year, sizeof(year), "%04d", local.tm_year + 1900);
  out << '.' << millis_ << ' ' << year;
}

void OxTextData::Print(std::ostream& out, int /*option*/) const {
  PrintTimeLine(out);
  out << "\nString Length = " << GetData().size() << "\n\n";
  out << GetData() << '\n';
}

void OxHEXData::Print(std::ostream& out, int /*option*/) const {
  PrintTimeLine(out);
  const std::string& data = GetData();
  out << "\nData Length = " << data.size() << "\n\n";
  for (size_t lineStart = 0; lineStart < data.size(); lineStart += kBytesPerLine) {
    std::string hex, chars;
    for (size_t i = 0; i < kBytesPerLine; ++i) {
      if (lineStart + i < data.size()) {
        // Without the cast, 0x80 would be negative where char is signed and be formatted as
        // FFFFFF80.
        unsigned char c = static_cast<unsigned char>(data[lineStart + i]);
        char cell[4];
        std::snprintf(cell, sizeof(cell), "%2X ", c);
        hex += cell;
        chars += IsPrintable(c) ? static_cast<char>(c) : '.';
      } else {
        // Blank cells keep the character column at offset 50 (16 * 3 + 2) on a short last line.
        hex += "   ";
      }
    }
    out << hex << "  " << chars << '\n';
  }
}

int OxDecode::Decode(const void* buffer, size_t size, std::ostream& out, int option) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t pos = 0;
  // pos never passes size, since each record's length is checked against what is left, so the
  // unsigned subtraction can't wrap.
  while (bytes != nullptr && size - pos >= OxTraceRecordHeader::kSize) {
    OxTraceRecordHeader header = OxTraceRecordHeader::Decode(bytes + pos);
    size_t dataStart = pos + OxTraceRecordHeader::kSize;
    if (header.length > size - dataStart) break;  // a cut record ends the walk
    items_.push_back(MakeItem(std::string(reinterpret_cast<const char*>(bytes + dataStart), header.length),
                              header.seconds, header.millis));
    pos = dataStart + header.length;
    if (items_.size() >= kBatchRecords) {
      PrintLocked(out, option);
      items_.clear();
      if (!out) break;
    }
  }
  // Prints the last, partly filled batch. The result is 0 even if the stream failed, so a caller
  // who needs to know must look at the stream.
  PrintLocked(out, option);
  items_.clear();
  return 0;
}

void OxDecode::Print(std::ostream& out, int option) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  PrintLocked(out, option);
}

// The caller must hold lock_.
void OxDecode::PrintLocked(std::ostream& out, int option) {
  for (const auto& item : items_) item->Print(out, option);
}

void OxDecode::Clear() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  items_.clear();
}

std::unique_ptr<OxDecodeData> OxTextDecode::MakeItem(std::string data, uint32_t seconds, uint16_t millis) const {
  return std::make_unique<OxTextData>(std::move(data), seconds, millis);
}

std::unique_ptr<OxDecodeData> OxHEXDecode::MakeItem(std::string data, uint32_t seconds, uint16_t millis) const {
  return std::make_unique<OxHEXData>(std::move(data), seconds, millis);
}

namespace {

// Appends to a string up to a limit; output beyond it fails (and is counted as cut).
class LimitedStringBuffer : public std::streambuf {
 public:
  LimitedStringBuffer(std::string& out, size_t limit) : out_(out), limit_(limit) {}
  bool Cut() const { return cut_; }

 protected:
  // room can't wrap as long as out_ starts no longer than limit_. With a limit of 10 and 8 bytes
  // stored, a 5-byte write stores 2, sets cut_ and returns 2; the short count makes the ostream
  // fail.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    size_t room = limit_ - out_.size();
    size_t take = std::min(room, static_cast<size_t>(n));
    out_.append(s, take);
    if (take < static_cast<size_t>(n)) cut_ = true;
    return static_cast<std::streamsize>(take);
  }
  // No put area is set, so single characters arrive here and go through the same limit.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::string& out_;
  size_t limit_;
  bool cut_ = false;
};

}  // namespace

std::string OxDecodeToBoundedString(OxDecode& decoder, const void* buffer, size_t size, int option, size_t limit,
                                    bool& cut) {
  std::string text;
  LimitedStringBuffer sink(text, limit);
  std::ostream out(&sink);
  decoder.Decode(buffer, size, out, option);
  cut = sink.Cut();
  return text;
}

std::string OxDecodeToString(OxDecode& decoder, const void* buffer, size_t size, int option) {
  std::ostringstream out;
  decoder.Decode(buffer, size, out, option);
  return out.str();
}
