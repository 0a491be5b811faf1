/*
 * Splits directory paths and user names into their parts. A user name is trimmed and then tried as
 * a prefixed path, as a backslash form and as an at-sign form, in that order; the first match
 * decides, and anything else is a bare name.
 */
#include "platform/net/OxUser.h"

namespace {

// Folds ASCII letters only, which is enough for the prefix and independent of the locale.
bool StartsWithIgnoringCase(const std::u16string& s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = s[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

void OxDirectoryPath::Parse(const OxWString& path) {
  components_.clear();
  std::u16string_view prefix(kPrefix);
  hasPrefix_ = StartsWithIgnoringCase(path, prefix);
  size_t pos = hasPrefix_ ? prefix.size() : 0;
  while (pos <= path.size()) {
    size_t slash = path.find(u'/', pos);
    size_t end = slash == std::u16string::npos ? path.size() : slash;
    if (end > pos) components_.emplace_back(path.substr(pos, end - pos));
    if (slash == std::u16string::npos) break;
    pos = slash + 1;
  }
}

OxWString OxDirectoryPath::GetLastName() const { return components_.empty() ? OxWString() : components_.back(); }

OxWString OxDirectoryPath::GetFirstName() const { return components_.empty() ? OxWString() : components_.front(); }

OxWString OxDirectoryPath::ToString() const {
  OxWString out(kPrefix);
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) out += u'/';
    out += components_[i];
  }
  return out;
}

OxUser::OxUser(const OxWString& name) : full_(name) {
  full_.Trim();
  if (StartsWithIgnoringCase(full_, OxDirectoryPath::kPrefix)) {
    OxDirectoryPath path(full_);
    const auto& parts = path.GetComponents();
    if (!parts.empty()) user_ = parts.back();
    if (parts.size() >= 2) domain_ = parts[parts.size() - 2];
    return;
  }
  size_t backslash = full_.find(u'\\');
  if (backslash != std::u16string::npos) {
    domain_ = full_.substr(0, backslash);
    user_ = full_.substr(backslash + 1);
    return;
  }
  // The last at sign splits, so "a@b@c" gives user "a@b" and domain "c".
  size_t at = full_.rfind(u'@');
  if (at != std::u16string::npos) {
    user_ = full_.substr(0, at);
    domain_ = full_.substr(at + 1);
    return;
  }
  user_ = full_;
}

OxWString OxUser::getDownLevelName() const {
  if (domain_.empty()) return user_;
  OxWString out = domain_;
  out += u'\\';
  out += user_;
  return out;
}
