#pragma once
// Directory paths and user names as the Windows domain world writes them.
// Plain value types; thread-compatible.
#include <string>
#include <vector>

#include "platform/foundation/OxString.h"

// A "WinNT://" directory path such as "WinNT://DOMAIN/user": the provider prefix
// (matched ignoring case) followed by components separated by '/'. Empty components
// (doubled or trailing slashes) are skipped. A text without the prefix is read as the
// component list alone.
class OxDirectoryPath {
 public:
  static constexpr char16_t kPrefix[] = u"WinNT://";

  OxDirectoryPath() = default;
  explicit OxDirectoryPath(const OxWString& path) { Parse(path); }
  void Parse(const OxWString& path);

  bool HasPrefix() const { return hasPrefix_; }
  const std::vector<OxWString>& GetComponents() const { return components_; }
  // The final component ("user" in "WinNT://DOMAIN/user"), empty when there is none.
  OxWString GetLastName() const;
  // The first component ("DOMAIN"), empty when there is none.
  OxWString GetFirstName() const;
  // "WinNT://" and the components joined by '/'.
  OxWString ToString() const;

 private:
  bool hasPrefix_ = false;
  std::vector<OxWString> components_;
};

// A user name and its parts. Accepts "DOMAIN\user", "user@domain", a "WinNT://"
// path ("WinNT://DOMAIN/user") and a bare "user". Surrounding white space is dropped;
// nothing else is changed (case is kept).
class OxUser {
 public:
  OxUser() = default;
  explicit OxUser(const OxWString& name);

  // The bare user name.
  const OxWString& getUsername() const { return user_; }
  // The domain (empty for a bare name).
  const OxWString& getDomain() const { return domain_; }
  // The text as given (trimmed).
  const OxWString& getFullName() const { return full_; }
  // "DOMAIN\user", or the bare name when there is no domain.
  OxWString getDownLevelName() const;
  bool IsEmpty() const { return user_.empty(); }

 private:
  OxWString full_;
  OxWString user_;
  OxWString domain_;
};
