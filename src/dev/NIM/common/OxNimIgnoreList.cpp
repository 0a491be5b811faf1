/*
 * Turns ignore text into two look-up tables and answers whether a user or an address is excluded.
 * Load and LoadFromText cut the input into lines for AcceptLine and ProcessLine; a named user is
 * stored as text in users_, while a "*" line is resolved at once into numeric keys in ranges_.
 * IsIgnored consults only users_ and IsIgnoredAddress only ranges_, so neither answer covers the
 * other. The process-wide list is swapped under its own mutex, and readers work on their own
 * shared pointer.
 */
#include "dev/NIM/common/OxNimIgnoreList.h"

#include <iomanip>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/foundation/OxFile.h"
#include "platform/net/OxDnsCache.h"
#include "platform/net/OxInetAddress.h"

namespace {

// A line's UTF-8 bytes can exceed this only when the line is longer than the limit
// (each UTF-16 code unit takes at most three bytes; one more for a carriage return).
constexpr size_t kMaxLineBytes = 3 * OxNimIgnoreList::kMaxLineLength + 1;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The result has at least one field, so callers may read fields[0] unchecked: empty text gives one
// empty field, and "guest," gives "guest" and an empty one.
std::vector<OxWString> Split(const OxWString& text, char16_t separator) {
  std::vector<OxWString> fields;
  size_t start = 0;
  for (;;) {
    size_t pos = text.Find(separator, start);
    if (pos == OxWString::npos) {
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsLowerAscii(const OxWString& text) {
  for (char16_t c : text) {
    if (c >= 0x80 || (c >= u'A' && c <= u'Z')) return false;
  }
  return true;
}

std::mutex& ProcessListMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to the shared pointer itself, so the caller must hold ProcessListMutex for
// as long as it uses it.
std::shared_ptr<const OxNimIgnoreList>& ProcessList() {
  static std::shared_ptr<const OxNimIgnoreList> list;
  return list;
}

}  // namespace

OxNimIgnoreList::OxNimIgnoreList(std::string fileName) : fileName_(std::move(fileName)), users_(100) {}

// Applies the same mark, length and stop rules as LoadFromText; the two must change together,
// since the fuzz target requires equal counts from both. An overlong line ends the reading, but
// the result is still true and the earlier entries stay.
bool OxNimIgnoreList::Load() {
  OxFile file;
  if (!file.Open(fileName_, "rb")) return false;
  std::string line;
  bool truncated = false;
  bool first = true;
  // A byte-order mark may precede the first line; it counts toward no line's length.
  while (file.ReadLine(line, kMaxLineBytes + (first ? kByteOrderMark.size() : 0), &truncated)) {
    if (first && line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
    first = false;
    // The first read allows three extra bytes for the mark (766 + 3 = 769), so a first line
    // without one can arrive above the limit untruncated; hence the size test.
    if (truncated || line.size() > kMaxLineBytes || !AcceptLine(line)) break;
  }
  return true;
}

void OxNimIgnoreList::LoadFromText(const std::string& text) {
  size_t start = std::string_view(text).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes || !AcceptLine(line)) return;
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

bool OxNimIgnoreList::AcceptLine(std::string_view utf8Line) {
  OxWString line = makeWideString(utf8Line);
  // Counted in UTF-16 units after conversion, before trimming: 300 ASCII characters pass the byte
  // limit of 766 but fail here.
  if (line.size() > kMaxLineLength) return false;
  ProcessLine(std::move(line));
  return true;
}

void OxNimIgnoreList::ProcessLine(OxWString line) {
  line.ToLower();
  std::vector<OxWString> fields = Split(line, u',');
  if (fields.size() > 2) return;
  for (OxWString& field : fields) field.Trim();
  // An empty (or blank) line names nobody.
  if (fields[0].empty()) return;
  OxWString workstation = fields.size() == 2 ? fields[1] : OxWString();
  // A "*" without a workstation adds nothing, because the empty text resolves to key 0.
  if (fields[0] == u"*") {
    AddWildcardWorkstation(workstation);
  } else {
    users_[fields[0]].push_back(std::move(workstation));
  }
}

// Names are resolved once, while loading, so a later address change does not reach ranges_;
// IsIgnored, in contrast, resolves a user's listed name at look-up time.
void OxNimIgnoreList::AddWildcardWorkstation(const OxWString& workstation) {
  std::vector<OxWString> ends = Split(workstation, u'-');
  if (ends.size() == 2) {
    ends[0].Trim();
    ends[1].Trim();
    // A hyphen may also be part of a host name: "web-01" splits in two, fails this test and is
    // resolved as a whole below.
    if (IsDottedAddress(ends[0]) && IsDottedAddress(ends[1])) {
      const uint32_t first = ResolveToKey(ends[0]);
      const uint32_t last = ResolveToKey(ends[1]);
      if (first != 0 && last != 0 && first <= last) {
        AddRange(first, last);
        return;
      }
    }
  }
  const uint32_t key = ResolveToKey(workstation);
  if (key != 0) AddRange(key, key);
}

// Keeps ranges_ disjoint and non-adjacent: the new range absorbs every range it
// overlaps or touches.
void OxNimIgnoreList::AddRange(uint32_t first, uint32_t last) {
  // Example: with 10-20 and 30-40 stored, adding 21-29 first joins 10-20 to give 10-29, then takes
  // in 30-40 and stores 10-40. Since stored ranges never touch, at most one range starting at or
  // before `first` can join.
  auto next = ranges_.upper_bound(first);
  if (next != ranges_.begin()) {
    auto before = std::prev(next);
    if (before->second >= first || before->second + 1 == first) {
      first = before->first;
      last = std::max(last, before->second);
      next = ranges_.erase(before);
    }
  }
  // The test for the highest key comes first because last + 1 would wrap to 0 there and end the
  // merging too early.
  while (next != ranges_.end() && (last == std::numeric_limits<uint32_t>::max() || next->first <= last + 1)) {
    last = std::max(last, next->second);
    next = ranges_.erase(next);
  }
  ranges_.emplace(first, last);
}

bool OxNimIgnoreList::IsIgnoredAddress(uint32_t addressKey) const {
  // The ranges are disjoint, so only the last one starting at or below the key can contain it.
  auto next = ranges_.upper_bound(addressKey);
  if (next == ranges_.begin()) return false;
  return std::prev(next)->second >= addressKey;
}

uint64_t OxNimIgnoreList::GetIgnoredAddressCount() const {
  uint64_t count = 0;
  for (const auto& [first, last] : ranges_) count += uint64_t{last} - first + 1;
  return count;
}

bool OxNimIgnoreList::IsIgnored(const OxWString& user, const OxWString& workstation) const {
  // Lower-casing leaves ASCII without capitals as it is (in every locale), so such a
  // user (session processing hands over lower-cased names) is looked up without a copy
  // or a case mapping.
  auto found = users_.end();
  if (IsLowerAscii(user)) {
    found = users_.find(user);
  } else {
    OxWString lowerUser = user;
    lowerUser.ToLower();
    found = users_.find(lowerUser);
  }
  if (found == users_.end() || found->second.empty()) return false;
  // With the lines "guest,pc1" and "guest,pc2" in this order, guest at pc2 is not ignored.
  const OxWString& listed = found->second.front();
  if (listed.empty()) return true;
  OxWString lowerWorkstation = workstation;
  lowerWorkstation.ToLower();
  if (listed == lowerWorkstation) return true;
  // Only a dotted workstation leads to a DNS look-up; two different names are not compared by
  // their addresses.
  if (!IsDottedAddress(lowerWorkstation)) return false;
  // A name that does not resolve matches no address (not even "0.0.0.0").
  const uint32_t key = ResolveToKey(listed);
  return key != 0 && makeWideString(OxInetAddress::FormatDotted(key)) == lowerWorkstation;
}

bool OxNimIgnoreList::IsDottedAddress(const OxWString& text) {
  std::vector<OxWString> fields = Split(text, u'.');
  if (fields.size() != 4) return false;
  for (const OxWString& field : fields) {
    // Three digits keep the value at 999 or less, so the sum cannot overflow before the test
    // against 255.
    if (field.size() > 3) return false;
    int value = 0;
    for (char16_t c : field) {
      if (c < u'0' || c > u'9') return false;
      value = value * 10 + (c - u'0');
    }
    if (value > 255) return false;
  }
  return true;
}

uint32_t OxNimIgnoreList::ResolveToKey(const OxWString& text) {
  const std::string name = makeString(text);
  if (name.empty()) return 0;
  return OxDnsCache::Instance().GetOneIP(name);
}

void OxNimIgnoreList::PrintSelf(std::ostream& out, int level) {
  if (level < 3) return;
  out << "Ignore List: \n";
  out << "\tFile name: " << fileName_ << "\n";
  out << "\tUser Map:\n";
  for (const auto& [user, workstations] : users_) {
    for (const OxWString& workstation : workstations) {
      out << "\tUser: " << std::left << std::setw(20) << makeString(user) << " Workstation: " << std::setw(20)
          << (workstation.empty() ? std::string("*") : makeString(workstation)) << std::right << "\n";
    }
  }
  out << "\n";
  out << "\tWorkstation Map:\n";
  uint64_t listed = 0;
  uint64_t total = 0;
  for (const auto& [first, last] : ranges_) {
    total += uint64_t{last} - first + 1;
    // The 64-bit key can pass the highest 32-bit address, so the loop ends there too. The limit
    // spans all ranges while total keeps counting: 70,000 addresses print 65,536 and report 4,464
    // more.
    for (uint64_t key = first; key <= last && listed < kMaxListedAddresses; ++key, ++listed) {
      out << "\tIp Address: " << OxInetAddress::FormatDotted(static_cast<uint32_t>(key)) << "\n";
    }
  }
  if (total > listed) out << "\t... and " << (total - listed) << " more addresses\n";
  out << "\n";
}

std::shared_ptr<const OxNimIgnoreList> OxNimIgnoreList::Itself() {
  std::lock_guard<std::mutex> lock(ProcessListMutex());
  return ProcessList();
}

std::shared_ptr<const OxNimIgnoreList> OxNimIgnoreList::SetItself(std::shared_ptr<const OxNimIgnoreList> list) {
  std::lock_guard<std::mutex> lock(ProcessListMutex());
  // The swap leaves the old list in the parameter, which is handed to the caller, so it is not
  // freed under the lock.
  std::swap(ProcessList(), list);
  return list;
}

void OxNimIgnoreList::ReleaseItself(const OxNimIgnoreList* list, std::shared_ptr<const OxNimIgnoreList> fallback) {
  std::shared_ptr<const OxNimIgnoreList> released;
  {
    std::lock_guard<std::mutex> lock(ProcessListMutex());
    // A holder that releases late must not remove a list installed since; its fallback is then
    // dropped as well.
    if (ProcessList().get() != list) return;
    released = std::move(ProcessList());
    ProcessList() = std::move(fallback);
  }
  // `released` may be the last owner: the list is freed here, outside the lock.
}
