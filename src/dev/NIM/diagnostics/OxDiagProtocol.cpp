/*
 * Converts requests and replies between structs and big-endian datagrams. Both parsers check the
 * fixed header size first, then compare each length with the bytes that remain, and fill a local
 * struct that is moved to the caller only on success. The encoders write the fields in the order
 * the parsers read them.
 */
#include "dev/NIM/diagnostics/OxDiagProtocol.h"

#include <cstring>

namespace OxDiagProtocol {

void PutUInt32(std::string& out, uint32_t v) {
  // The top byte goes first: 0x7F000001 becomes 7F 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint32_t GetUInt32(const unsigned char* p) {
  // The casts come before the shifts because a byte would otherwise be promoted to signed int,
  // where a high bit shifted by 24 does not fit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

namespace {

// The text of a length-given field: cut at a zero byte and to `limit - 1` bytes.
std::string FieldText(const unsigned char* p, size_t n, size_t limit) {
  // With a limit of 80 at most 79 bytes are kept, and a zero byte ends the text earlier.
  size_t len = 0;
  while (len < n && len < limit - 1 && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

bool ParseRequest(const void* data, size_t size, Request& out) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (p == nullptr || size < kHeaderSize) return false;
  uint32_t nameLength = GetUInt32(p + 20);
  // Comparing with the remainder cannot wrap, as adding a huge length to an offset could; the size
  // check above keeps the subtraction from going below zero.
  if (nameLength > size - kHeaderSize) return false;
  Request r;
  r.command = static_cast<int32_t>(GetUInt32(p));
  r.requestId = static_cast<int32_t>(GetUInt32(p + 4));
  r.argument = static_cast<int32_t>(GetUInt32(p + 8));
  r.tcpPort = GetUInt32(p + 12);
  r.address = GetUInt32(p + 16);
  r.name = FieldText(p + kHeaderSize, nameLength, kMaxName);
  // Uses the length as sent, not that of the cut name: a 200-byte name is stored as 79 bytes, yet
  // the path field starts at 224.
  size_t pathField = kHeaderSize + nameLength;
  if (size - pathField >= 4) {
    uint32_t pathLength = GetUInt32(p + pathField);
    // In a 33-byte datagram with a one-byte name the path field starts at 25, so 8 bytes remain
    // and the path may take up to 4. A path that does not fit leaves the request accepted with
    // pathValid false.
    if (pathLength <= size - pathField - 4) {
      r.path = FieldText(p + pathField + 4, pathLength, kMaxPath);
      r.pathValid = true;
    }
  }
  out = std::move(r);
  return true;
}

std::string EncodeRequest(const Request& request, bool withPath) {
  std::string out;
  PutUInt32(out, static_cast<uint32_t>(request.command));
  PutUInt32(out, static_cast<uint32_t>(request.requestId));
  PutUInt32(out, static_cast<uint32_t>(request.argument));
  PutUInt32(out, request.tcpPort);
  PutUInt32(out, request.address);
  PutUInt32(out, static_cast<uint32_t>(request.name.size()));
  out += request.name;
  if (withPath) {
    PutUInt32(out, static_cast<uint32_t>(request.path.size()));
    out += request.path;
  }
  return out;
}

std::string EncodeReply(const Reply& reply) {
  std::string out;
  PutUInt32(out, static_cast<uint32_t>(reply.code));
  PutUInt32(out, static_cast<uint32_t>(reply.requestId));
  PutUInt32(out, static_cast<uint32_t>(reply.status));
  PutUInt32(out, static_cast<uint32_t>(reply.value));
  size_t listBytes = 0;
  for (const std::string& name : reply.names) {
    // Stops at the first name that does not fit, even if a later, shorter one would. The four
    // length bytes count toward the limit.
    if (listBytes + 4 + name.size() > kListBytes) break;
    PutUInt32(out, static_cast<uint32_t>(name.size()));
    out += name;
    listBytes += 4 + name.size();
  }
  return out;
}

bool ParseReply(const void* data, size_t size, Reply& out) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (p == nullptr || size < kReplyHeaderSize) return false;
  Reply r;
  r.code = static_cast<int32_t>(GetUInt32(p));
  r.requestId = static_cast<int32_t>(GetUInt32(p + 4));
  r.status = static_cast<int32_t>(GetUInt32(p + 8));
  r.value = static_cast<int32_t>(GetUInt32(p + 12));
  size_t pos = kReplyHeaderSize;
  while (size - pos >= 4) {
    uint32_t n = GetUInt32(p + pos);
    // A name cut off by the end is dropped and the earlier ones are kept. The check also keeps pos
    // from passing size, so the subtraction in the loop condition cannot wrap.
    if (n > size - pos - 4) break;
    r.names.emplace_back(reinterpret_cast<const char*>(p + pos + 4), n);
    pos += 4 + n;
  }
  out = std::move(r);
  return true;
}

}  // namespace OxDiagProtocol
