#pragma once
// OxNimIgnoreList: the administrator's users, user-at-workstation pairs, workstations
// and address ranges that the agent must not report, read once from a text file
// ("ignore.txt") and never changed afterwards.
//
// File format: UTF-8 text (a byte-order mark at its start is skipped), one entry per
// line (lines end at a line feed; a line longer than 255 characters ends the reading:
// it and every later line are unused). The line is lower-cased and split at commas; a
// line with more than two fields, or whose user field is empty after trimming, is
// skipped; each field is trimmed.
//   user            the user at every workstation (also "user,")
//   user,ws         the user at workstation ws (a name or a dotted address)
//   *,ws            every user at ws: a name, a dotted address, or a range
//                   "a.b.c.d-e.f.g.h" (first address first; reversed ranges add nothing)
// Users are compared without their domain (callers strip it) and case-insensitively.
//
// Threads: Load runs once, before the list is shared; afterwards every operation is a
// read and needs no lock. Lookups may resolve names through the DNS cache and may then
// block for the duration of a query.
//
// The process-wide list (consulted by session processing and workstation verification)
// is held by shared pointer: a caller's copy keeps the list alive, so the reference
// never leads to a list that was freed.
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxString.h"

class OxNimIgnoreList : public OxPrintSelf {
 public:
  explicit OxNimIgnoreList(std::string fileName);
  ~OxNimIgnoreList() override = default;
  OxNimIgnoreList(const OxNimIgnoreList&) = delete;
  OxNimIgnoreList& operator=(const OxNimIgnoreList&) = delete;

  // Reads the file. False when it cannot be opened (the list stays empty), else true.
  bool Load();
  // Parses `text` as the file's content (Load uses it; tests and fuzzing too).
  void LoadFromText(const std::string& text);

  // True if `user` (without domain) at `workstation` (a name or a dotted address text)
  // is excluded: the user's earliest line names no workstation, names this one, or
  // names one that resolves to this dotted address.
  bool IsIgnored(const OxWString& user, const OxWString& workstation) const;
  // True if the address key lies in an ignored workstation address or range.
  bool IsIgnoredAddress(uint32_t addressKey) const;

  // At level 3 and above: the file name, the user table, then the ignored addresses
  // in ascending order. At most kMaxListedAddresses are listed; a line then says how
  // many more there are, so a wide range cannot flood the diagnostic output.
  void PrintSelf(std::ostream& out, int level) override;
  static constexpr uint64_t kMaxListedAddresses = 65536;

  const std::string& GetFileName() const { return fileName_; }
  size_t GetUserCount() const { return users_.size(); }  // distinct users
  // Number of ignored addresses (ranges counted address by address).
  uint64_t GetIgnoredAddressCount() const;

  // Four decimal fields of at most three digits and value at most 255, separated by
  // "."; an empty field passes as 0.
  static bool IsDottedAddress(const OxWString& text);
  // Resolves a name or dotted text to an address key through the DNS cache; 0 when it
  // does not resolve.
  static uint32_t ResolveToKey(const OxWString& text);

  // The process-wide list. SetItself installs `list` and returns the one it replaces.
  // ReleaseItself replaces `list` by `fallback` only if `list` is still the current
  // one (a holder that releases its list calls it). Thread-safe.
  static std::shared_ptr<const OxNimIgnoreList> Itself();
  static std::shared_ptr<const OxNimIgnoreList> SetItself(std::shared_ptr<const OxNimIgnoreList> list);
  static void ReleaseItself(const OxNimIgnoreList* list, std::shared_ptr<const OxNimIgnoreList> fallback = nullptr);

  static constexpr size_t kMaxLineLength = 255;

 private:
  // Processes one line (UTF-8, without its end); false when it is too long, which
  // ends the reading.
  bool AcceptLine(std::string_view utf8Line);
  void ProcessLine(OxWString line);
  void AddWildcardWorkstation(const OxWString& workstation);
  void AddRange(uint32_t first, uint32_t last);

  std::string fileName_;
  // Lower-case user -> its lower-case workstations (empty: every workstation) in file
  // order; lookups use the first.
  std::unordered_map<OxWString, std::vector<OxWString>, OxWStringHasher> users_;
  // Disjoint, non-adjacent ranges of ignored address keys: first -> last (inclusive).
  std::map<uint32_t, uint32_t> ranges_;
};
