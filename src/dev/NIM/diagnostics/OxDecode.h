#pragma once
// Decoders that turn the raw records of an OxLineTrace into text.
//
// Decode walks a buffer record by record (16-byte header, then the header's length of
// data); a record whose header or data would run past the end of the buffer ends the
// walk. Each record becomes a data item that prints itself:
//   -----------------------------------------
//   Time = Thu Dec 17 10:41:29.7 2026
//   String Length = 5            (text)   |  Data Length = 5   (hexadecimal)
//
//   <the data as text>                     |  <16 bytes a line: hex, then characters>
// Times are printed in local time. Both decoders ignore the option argument.
// Records are decoded and printed a batch at a time, so a decoder holds at most
// kBatchRecords items whatever the buffer's size; a stream that fails (a full or broken
// output) ends the walk.
//
// Thread-safety: one decoder may be shared by several threads (a tracer's streaming
// thread and the diagnostic port); Decode and Print take the decoder's lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// One decoded record.
class OxDecodeData {
 public:
  OxDecodeData(std::string data, uint32_t seconds, uint16_t millis)
      : data_(std::move(data)), seconds_(seconds), millis_(millis) {}
  virtual ~OxDecodeData() = default;
  virtual void Print(std::ostream& out, int option) const = 0;
  const std::string& GetData() const { return data_; }
  uint32_t GetSeconds() const { return seconds_; }
  uint16_t GetMillis() const { return millis_; }

 protected:
  // "-----...\n" and "Time = <weekday month day hh:mm:ss>.<ms> <yyyy>".
  void PrintTimeLine(std::ostream& out) const;

 private:
  std::string data_;
  uint32_t seconds_;
  uint16_t millis_;
};

class OxTextData : public OxDecodeData {
 public:
  using OxDecodeData::OxDecodeData;
  void Print(std::ostream& out, int option) const override;
};

class OxHEXData : public OxDecodeData {
 public:
  using OxDecodeData::OxDecodeData;
  void Print(std::ostream& out, int option) const override;
};

class OxDecode {
 public:
  OxDecode() = default;
  virtual ~OxDecode() = default;
  OxDecode(const OxDecode&) = delete;
  OxDecode& operator=(const OxDecode&) = delete;

  static constexpr size_t kBatchRecords = 256;

  // Decodes every whole record of `buffer`, prints the items in order and clears
  // them. Returns 0. An empty buffer prints nothing.
  virtual int Decode(const void* buffer, size_t size, std::ostream& out, int option);
  virtual void Print(std::ostream& out, int option);
  virtual void Clear();

 protected:
  virtual std::unique_ptr<OxDecodeData> MakeItem(std::string data, uint32_t seconds,
                                                 uint16_t millis) const = 0;

 private:
  void PrintLocked(std::ostream& out, int option);
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<OxDecodeData>> items_;
};

class OxTextDecode : public OxDecode {
 protected:
  std::unique_ptr<OxDecodeData> MakeItem(std::string data, uint32_t seconds,
                                         uint16_t millis) const override;
};

class OxHEXDecode : public OxDecode {
 protected:
  std::unique_ptr<OxDecodeData> MakeItem(std::string data, uint32_t seconds,
                                         uint16_t millis) const override;
};

// Decodes `buffer` with `decoder` into a string (convenience for callers and tests).
std::string OxDecodeToString(OxDecode& decoder, const void* buffer, size_t size, int option = 0);
// The same, stopping once the text reaches `limit` bytes: the text is cut there and
// `cut` set (cleared when the whole text fit).
std::string OxDecodeToBoundedString(OxDecode& decoder, const void* buffer, size_t size, int option, size_t limit,
                                    bool& cut);
