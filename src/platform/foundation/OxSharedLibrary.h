#pragma once
// A shared library loaded at run time by path.
//
// Open loads the library with all its symbols visible to the libraries loaded after
// it, which runs the library's load-time constructors (static registrations) before
// Open returns. Close (or the destructor) unloads it, running its unload-time
// destructors; nothing the library made may be used afterwards.
//
// Not thread-safe itself: one owner opens, looks up and closes.
#include <string>

class OxSharedLibrary {
 public:
  OxSharedLibrary() = default;
  ~OxSharedLibrary() { Close(); }
  OxSharedLibrary(const OxSharedLibrary&) = delete;
  OxSharedLibrary& operator=(const OxSharedLibrary&) = delete;

  // False (with GetError telling why) when the library cannot be loaded; a library
  // already open is closed first.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // The address of a symbol by its (linker) name, or null.
  void* Find(const std::string& symbol) const;
  const std::string& GetError() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};
