#pragma once
// Exceptions of the foundation. Every exception carries a message and a 32-bit code.
#include <cstdint>
#include <stdexcept>
#include <string>

class OxException : public std::runtime_error {
 public:
  explicit OxException(const std::string& message, uint32_t code = 0)
      : std::runtime_error(message), code_(code) {}
  uint32_t GetCode() const { return code_; }
  std::string GetMessage() const { return what(); }

 private:
  uint32_t code_;
};

// A short read, a read from a closed peer or a write to a closed peer.
class OxStreamException : public OxException {
 public:
  using OxException::OxException;
};

// A socket or name-resolution failure; the code is the errno value.
class OxNetworkException : public OxException {
 public:
  using OxException::OxException;
};

// A file that cannot be opened, read or written; the code is the errno value.
class OxFileException : public OxException {
 public:
  using OxException::OxException;
};
