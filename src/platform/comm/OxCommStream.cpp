/*
 * Encodes values as big-endian bytes appended to a string and decodes them from a moving read
 * position. Strings and lists start with a count, which is checked against the bytes left before
 * it is relied on. A frame is a length, a header with magic, id, type and two addresses, then the
 * body. Decoding starts after the length, and malformed input ends in OxCommException.
 */
#include "platform/comm/OxCommStream.h"

#include <cstring>

namespace {
void PutU32(std::string& s, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  s.append(b, 4);
}
}  // namespace

void OxCommStream::Need(size_t n) const {
  // Throws before the read position moves past the missing bytes.
  if (n > Remaining()) throw OxCommException("truncated message body", OxCommCode::kProtocolError);
}

void OxCommStream::CheckField(size_t bytes) const {
  // A separate limit from Need: a field can be fully present and still be too long.
  if (bytes > maxFieldBytes_) throw OxCommException("field longer than allowed", OxCommCode::kBadArgument);
}

OxCommStream& OxCommStream::operator<<(uint32_t v) {
  PutU32(data_, v);
  return *this;
}

OxCommStream& OxCommStream::operator<<(uint16_t v) {
  data_.push_back(static_cast<char>(v >> 8));
  data_.push_back(static_cast<char>(v));
  return *this;
}

OxCommStream& OxCommStream::operator<<(std::string_view narrow) {
  WriteData(narrow.data(), narrow.size());
  return *this;
}

OxCommStream& OxCommStream::operator<<(std::u16string_view wide) {
  // The count is in 16-bit units, not bytes: a text of 3 units takes 4 + 6 = 10 bytes.
  PutU32(data_, static_cast<uint32_t>(wide.size()));
  for (char16_t c : wide) *this << static_cast<uint16_t>(c);
  return *this;
}

void OxCommStream::WriteData(const void* data, size_t n) {
  PutU32(data_, static_cast<uint32_t>(n));
  data_.append(static_cast<const char*>(data), n);
}

OxCommStream& OxCommStream::operator>>(uint32_t& v) {
  Need(4);
  // Unsigned bytes matter here: a signed 0xFF would widen to a negative number and spoil the
  // higher bits.
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  pos_ += 4;
  return *this;
}

OxCommStream& OxCommStream::operator>>(int32_t& v) {
  uint32_t u = 0;
  *this >> u;
  v = static_cast<int32_t>(u);
  return *this;
}

OxCommStream& OxCommStream::operator>>(uint16_t& v) {
  Need(2);
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  pos_ += 2;
  return *this;
}

OxCommStream& OxCommStream::operator>>(bool& v) {
  uint32_t u = 0;
  *this >> u;
  // Any nonzero value reads as true.
  v = u != 0;
  return *this;
}

std::string OxCommStream::ReadData() {
  uint32_t n = 0;
  *this >> n;
  CheckField(n);
  Need(n);
  std::string out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

OxCommStream& OxCommStream::operator>>(std::string& narrow) {
  narrow = ReadData();
  return *this;
}

OxCommStream& OxCommStream::operator>>(std::u16string& wide) {
  uint32_t units = 0;
  *this >> units;
  // Widened before doubling, because 0x80000001 * 2 in 32 bits would wrap to 2 and pass the check.
  CheckField(size_t{units} * 2);
  Need(size_t{units} * 2);
  // Allocated only after both checks, so the size is backed by bytes that are present.
  std::u16string out(units, u'\0');
  for (uint32_t i = 0; i < units; ++i) {
    uint16_t c = 0;
    *this >> c;
    out[i] = static_cast<char16_t>(c);
  }
  wide = std::move(out);
  return *this;
}

OxCommStream& OxCommStream::operator>>(OxWString& wide) {
  std::u16string s;
  *this >> s;
  wide = OxWString(std::move(s));
  return *this;
}

uint32_t OxCommStream::ReadCount(size_t minItemBytes) {
  uint32_t n = 0;
  *this >> n;
  // Dividing avoids an overflow in n * minItemBytes. With 10 bytes left and items of at least 4, a
  // count of 2 passes and 3 throws.
  if (minItemBytes > 0 && n > Remaining() / minItemBytes) {
    throw OxCommException("list count exceeds message body", OxCommCode::kProtocolError);
  }
  return n;
}

bool IsKnownMessageType(uint32_t type) {
  // Relies on kCall being the lowest message type and kHello the highest; a type added outside
  // that range would be unknown here.
  return type >= static_cast<uint32_t>(OxMessageType::kCall) && type <= static_cast<uint32_t>(OxMessageType::kHello);
}

namespace {
constexpr size_t kMaxServiceName = 256;

void PutAddress(OxCommStream& s, const OxObjectAddress& a) { s << a.ip << a.port << a.service; }

OxObjectAddress GetAddress(OxCommStream& s) {
  OxObjectAddress a;
  s >> a.ip >> a.port;
  uint32_t n = 0;
  // The copy has its own read position, so s still stands before the length when the service name
  // is extracted.
  OxCommStream peek = s;  // check the length before taking the bytes
  peek >> n;
  if (n > kMaxServiceName) throw OxCommException("service name too long", OxCommCode::kProtocolError);
  s >> a.service;
  return a;
}
}  // namespace

std::string OxMessage::ToFrame() const {
  OxCommStream header;
  header << kMagic << id << type;
  PutAddress(header, from);
  PutAddress(header, to);
  std::string frame;
  // Covers header and body but not the four length bytes themselves.
  const size_t length = header.GetSize() + body.GetSize();
  PutU32(frame, static_cast<uint32_t>(length));
  frame += header.GetData();
  frame += body.GetData();
  return frame;
}

OxMessage OxMessage::FromFrameBody(std::string bytes) {
  OxCommStream in(std::move(bytes));
  OxMessage m;
  uint32_t magic = 0;
  in >> magic;
  // Only the magic is verified; an unknown type is still returned in the message.
  if (magic != kMagic) throw OxCommException("bad message magic", OxCommCode::kProtocolError);
  in >> m.id >> m.type;
  m.from = GetAddress(in);
  m.to = GetAddress(in);
  // The bytes consumed so far: with 100 in total and 60 remaining, the body starts at 40. It may
  // be empty.
  const size_t bodyStart = in.GetSize() - in.Remaining();
  m.body = OxCommStream(in.GetData().substr(bodyStart));
  return m;
}

OxMessage OxMessage::ResponseTo(const OxMessage& request, OxMessageType type) {
  OxMessage r;
  // The reply keeps the request's id and swaps its addresses; the body is left for the caller to
  // fill.
  r.id = request.id;
  r.type = static_cast<uint32_t>(type);
  r.from = request.to;
  r.to = request.from;
  return r;
}
