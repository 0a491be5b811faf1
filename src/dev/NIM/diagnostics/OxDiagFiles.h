#pragma once
// Files that diagnostic requests name, kept inside one diagnostics directory.
//
// A request path is relative to the directory. It is refused when it is empty,
// absolute, has a ".." component, or resolves (through links) to a place outside the
// directory; the directory itself must exist. Only regular files are read or written
// (a pipe or device of that name fails at once). Thread-safe (no shared state).
#include <cstddef>
#include <string>

namespace OxDiagFiles {
// The directory's canonical form, or empty when it does not exist.
std::string CanonicalDirectory(const std::string& directory);
// True when `path` is relative and has no "." or ".." component (empty components of
// doubled slashes are ignored).
bool IsAcceptableRequestPath(const std::string& path);
// Replaces (or creates) the file `requestPath` inside `directory` with `data`.
bool WriteInside(const std::string& directory, const std::string& requestPath, const std::string& data);
// Reads the file `requestPath` inside `directory`; false when refused, missing or
// larger than `maxBytes`.
bool ReadInside(const std::string& directory, const std::string& requestPath, std::string& out,
                size_t maxBytes);
// Writes `data` to the program-chosen file `path` (replaced). False on failure.
bool WriteWholeFile(const std::string& path, const std::string& data);
}  // namespace OxDiagFiles

// `directory` + "/" + `file` (just `file` for an empty directory).
std::string OxDiagJoinPath(const std::string& directory, const std::string& file);
