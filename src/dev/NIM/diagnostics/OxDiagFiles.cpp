/*
 * Opens each path through OxConfinedFile and either handles a whole file in one call or streams
 * into it through a 64 KiB buffer. Stream output gathers in the buffer, Drain passes it on to the
 * file, and Finish drains, closes and reports the result; the destructor calls Finish too.
 */
#include "dev/NIM/diagnostics/OxDiagFiles.h"

#include <algorithm>

namespace OxDiagFiles {

bool WriteInside(const std::string& directory, const std::string& path, std::string_view data) {
  OxConfinedFile file;
  if (!file.Open(directory, path, OxConfinedFile::Mode::kReplace)) return false;
  bool ok = file.Write(data);
  // Close comes first in the expression so that it runs even after a failed write.
  return file.Close() && ok;
}

bool ReadInside(const std::string& directory, const std::string& path, std::string& out, size_t maxBytes) {
  OxConfinedFile file;
  return file.Open(directory, path, OxConfinedFile::Mode::kRead) && file.ReadAll(out, maxBytes);
}

std::string FileNameFor(const std::string& name, const std::string& suffix) {
  std::string file = name + suffix;
  std::replace(file.begin(), file.end(), '/', '_');
  return file;
}

}  // namespace OxDiagFiles

OxDiagFileOut::Buffer::Buffer(OxConfinedFile& file) : file_(file) { setp(data_, data_ + sizeof(data_)); }

bool OxDiagFileOut::Buffer::Drain() {
  std::string_view pending(pbase(), static_cast<size_t>(pptr() - pbase()));
  // Resetting the pointers leaves the bytes in place, so the view stays valid for the write; after
  // a failed write they are not kept for a retry.
  setp(data_, data_ + sizeof(data_));
  return pending.empty() || file_.Write(pending);
}

OxDiagFileOut::Buffer::int_type OxDiagFileOut::Buffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int OxDiagFileOut::Buffer::sync() { return Drain() ? 0 : -1; }

OxDiagFileOut::OxDiagFileOut(const std::string& directory, const std::string& path, OxConfinedFile::Mode mode)
    : std::ostream(nullptr), buffer_(file_) {
  // The base starts with a null buffer because buffer_ is built after it. This call also clears
  // the stream state, so a failed open must be flagged afterwards.
  rdbuf(&buffer_);
  if (!file_.Open(directory, path, mode)) setstate(std::ios::failbit);
}

OxDiagFileOut::~OxDiagFileOut() { Finish(); }

bool OxDiagFileOut::Finish() {
  // A second call ends here with false too, since the first one closed the file.
  if (!file_.IsOpen()) return false;
  bool ok = good() && buffer_.Drain();
  ok = file_.Close() && ok;
  if (!ok) setstate(std::ios::badbit);
  return ok;
}

std::string OxDiagJoinPath(const std::string& directory, const std::string& file) {
  if (directory.empty()) return file;
  return directory.back() == '/' ? directory + file : directory + "/" + file;
}
