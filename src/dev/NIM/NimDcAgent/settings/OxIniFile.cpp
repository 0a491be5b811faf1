/*
 * Reads and edits sectioned INI files in two layers. The text layer (FindInText, WriteInText,
 * DeleteInText) works on strings alone and touches no file. The file layer locks the target, reads
 * all of it and hands the text to one of those functions; for a change, Rewrite then writes the
 * result to a locked temporary file and renames it over the target. Writers lock the target first
 * and the temporary second, an order that any new caller must keep to avoid a deadlock. The retry
 * settings are shared by the whole process.
 */
#include "dev/NIM/NimDcAgent/settings/OxIniFile.h"

#include <atomic>
#include <new>
#include <vector>

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/NimDcAgent/settings/OxIniKeyReader.h"
#include "platform/foundation/OxLockedFile.h"
#include "platform/foundation/OxThread.h"

namespace OxIniFile {
namespace {

std::atomic<int> gRetries{kLockRetries};
std::atomic<int64_t> gPauseMillis{1000};

// Lines of the text with their "\n" (the last one may lack it).
std::vector<std::string> SplitRaw(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The line feed stays with its line, so joining the pieces gives back the text byte for byte.
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// The section name of a header line, or false when the line is no header.
bool HeaderName(const std::string& line, std::string& name) {
  // The bracket must be the first character: an indented "[S]" is an ordinary line.
  if (line.empty() || line[0] != '[') return false;
  const size_t close = line.find(']', 1);
  // Without a "]" the name runs to the end of the line. What follows the bracket is ignored, so "[
  // S ]x" names S.
  name = OxIniTrim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  return true;
}

// Splits at the first "=", so "a=b=c" gives the key a and the value "b=c".
bool KeyOf(const std::string& line, std::string& key, std::string* value = nullptr) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = OxIniTrim(line.substr(0, eq));
  if (value != nullptr) *value = OxIniTrim(line.substr(eq + 1));
  return true;
}

// Refuses text that would not read back as written. A line break would start a new line, perhaps a
// header; in a key, "=" would move the split and a leading "[" would turn the line into a header.
// Only a key must be non-empty.
bool SafeName(const std::string& s, bool isKey) {
  if (s.find_first_of("\r\n") != std::string::npos) return false;
  if (isKey && (s.empty() || s.find('=') != std::string::npos || s[0] == '[')) return false;
  return true;
}

// Only kBusy is tried again; other results return at once. The first attempt is not a retry, so 10
// retries mean up to 11 attempts with 10 pauses between them.
OxLockedFile::Result LockWithRetry(OxLockedFile& file, const OxPath& path, OxLockedFile::Mode mode) {
  const int retries = gRetries.load();
  for (int attempt = 0;; ++attempt) {
    const OxLockedFile::Result r = file.TryLock(path, mode, kLockLength);
    if (r != OxLockedFile::Result::kBusy || attempt >= retries) return r;
    OxThread::Sleep(gPauseMillis.load());
  }
}

// Locks the file and "ini.tmp", hands the current text to `change` and commits what
// it returns.
template <class Change>
uint32_t Rewrite(const OxPath& path, OxLockedFile::Mode mode, Change change) {
  try {
    OxLockedFile target;
    if (LockWithRetry(target, path, mode) != OxLockedFile::Result::kLocked) {
      return kFileError;
    }
    std::string text;
    // The text must be read after the lock is held; text read earlier could miss another writer's
    // change, and the rename would then undo it.
    if (!target.ReadAll(text, kMaxFileBytes)) return kFileError;
    const std::string updated = change(text);
    const OxPath tempPath = OxPath(path.GetDirectory()) / kTempName;
    OxLockedFile temp;
    // The temporary name is the same for every file of a directory, so writers of different files
    // there wait for each other here.
    if (LockWithRetry(temp, tempPath, OxLockedFile::Mode::kReadWriteCreate) != OxLockedFile::Result::kLocked) {
      return kFileError;
    }
    if (!temp.WriteAllAndSync(updated)) {
      temp.Close();
      OxFileSystem::RemoveIfExists(tempPath);
      return kFileError;
    }
    // Renamed while both locks are held: the next holder of either sees the new file.
    if (!OxFileSystem::CommitFileAtomically(tempPath, path)) return kFileError;
    return kOk;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

}  // namespace

void SetLockRetry(int retries, int64_t pauseMillis) {
  gRetries = retries;
  gPauseMillis = pauseMillis;
}

uint32_t FindInText(const std::string& text, const std::string& section, const std::string& key,
                    std::string& value) {
  // Tells the two failures apart: it becomes kNoKey once the section's header is seen. On either
  // failure `value` is left as it was.
  uint32_t result = kNoSection;
  bool inSection = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // A long line is read in pieces of kMaxLineLength characters.
    const size_t take = std::min(end - pos, kMaxLineLength);
    const std::string line = text.substr(pos, take);
    // After a cut the next piece starts right behind it; otherwise the line feed is skipped too.
    // With 1023 characters followed by "k=v", the second piece is "k=v" and counts as a line of
    // its own.
    pos = take < end - pos ? pos + take : end + 1;
    std::string name;
    if (HeaderName(line, name)) {
      // The next header ends the search even if it repeats the name, so only the first section of
      // that name is looked at.
      if (inSection) break;
      if (name == section) {
        inSection = true;
        result = kNoKey;
      }
      continue;
    }
    std::string k, v;
    if (inSection && KeyOf(line, k, &v) && k == key) {
      value = v;
      return kOk;
    }
  }
  return result;
}

std::string WriteInText(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value) {
  std::vector<std::string> lines = SplitRaw(text);
  const std::string newLine = key + "=" + value + "\r\n";
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (HeaderName(lines[i], name) && name == section) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) {
    std::string out = text;
    // An unfinished last line is closed first, or the new section would run into it. "x=1" becomes
    // "x=1", a blank line, the header and the key.
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    return out + "\r\n[" + section + "]\r\n" + newLine;
  }
  bool replaced = false;
  // Only the first match before the next header is replaced; later duplicates stay, and FindInText
  // would not reach them.
  for (size_t at = header + 1; at < lines.size() && !replaced; ++at) {
    std::string name, k;
    if (HeaderName(lines[at], name)) break;
    if (KeyOf(lines[at], k) && k == key) {
      lines[at] = newLine;
      replaced = true;
    }
  }
  if (!replaced) {
    // A header that ends the file without a line feed needs one, or the key would be glued to
    // "[S]".
    if (lines[header].back() != '\n') lines[header] += "\r\n";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header + 1), newLine);
  }
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// Unlike the search, this goes through every section of the given name and drops each matching
// line, duplicates included.
std::string DeleteInText(const std::string& text, const std::string& section, const std::string& key) {
  std::string out;
  bool inSection = false;
  for (const std::string& raw : SplitRaw(text)) {
    std::string name;
    if (HeaderName(raw, name)) {
      inSection = name == section;
    } else if (inSection) {
      const size_t start = raw.find_first_not_of(" \t");
      const std::string rest = start == std::string::npos ? std::string() : raw.substr(start);
      // Cutting at the first blank makes "k =7" yield just "k", which has no "=", so that line
      // stays. "k=1 2" yields "k=1" and the whole line goes.
      const std::string firstWord = rest.substr(0, rest.find_first_of(" \t"));
      const size_t eq = firstWord.find('=');
      if (eq != std::string::npos && OxIniTrim(firstWord.substr(0, eq)) == key) continue;
    }
    out += raw;
  }
  return out;
}

uint32_t ReadText(const OxPath& file, const std::string& section, const std::string& key,
                  std::string& value) {
  try {
    OxLockedFile f;
    if (LockWithRetry(f, file, OxLockedFile::Mode::kRead) != OxLockedFile::Result::kLocked) {
      return kFileError;
    }
    std::string text;
    if (!f.ReadAll(text, kMaxFileBytes)) return kFileError;
    return FindInText(text, section, key, value);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

uint32_t ReadNumber(const OxPath& file, const std::string& section, const std::string& key,
                    int& number) {
  std::string value;
  const uint32_t r = ReadText(file, section, key, value);
  // `number` is left alone on failure. A value without leading digits still gives kOk, with 0.
  if (r == kOk) number = OxIniAtoi(value);
  return r;
}

uint32_t WriteText(const OxPath& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  // Checked before the file is opened, so a refused call neither creates nor changes it. A "]" is
  // barred from the section because the name would end there: "a]b" would read back as "a".
  if (!SafeName(section, false) || section.find(']') != std::string::npos || !SafeName(key, true) ||
      !SafeName(value, false)) {
    return kBadName;
  }
  return Rewrite(file, OxLockedFile::Mode::kReadWriteCreate, [&](const std::string& text) { return WriteInText(text, section, key, value); });
}

uint32_t WriteNumber(const OxPath& file, const std::string& section, const std::string& key,
                     int number) {
  return WriteText(file, section, key, std::to_string(number));
}

uint32_t DeleteKey(const OxPath& file, const std::string& section, const std::string& key) {
  // The mode without "Create" makes a missing file fail instead of leaving an empty one behind.
  // The file is rewritten even when no line matched.
  return Rewrite(file, OxLockedFile::Mode::kReadWrite, [&](const std::string& text) { return DeleteInText(text, section, key); });
}

}  // namespace OxIniFile
