#pragma once
// The diagnostic port's holder for one registered self-description: renders it at a
// level, keeps the last text, names its dump file "<name>-P<time>.txt" (fixed for the
// holder's life, so each dump replaces the previous one) and publishes three
// inspectables with the diagnostics component, "<name>.details", "<name>.errors" and
// "<name>.general" (levels 3, 2 and 1).
//
// Owned by the registry. Render may be called from any thread; the registry holds
// UseLock while it uses the holder so that unregistration can wait for it. The
// destructor removes the inspectables (waiting for a running inspection).
#include <memory>
#include <mutex>
#include <string>

class OxPrintSelf;

class OxPrintSelfTaskManager {
 public:
  static constexpr size_t kMaxName = 80;

  OxPrintSelfTaskManager(const std::string& name, OxPrintSelf* object);
  ~OxPrintSelfTaskManager();
  OxPrintSelfTaskManager(const OxPrintSelfTaskManager&) = delete;
  OxPrintSelfTaskManager& operator=(const OxPrintSelfTaskManager&) = delete;

  const std::string& GetName() const { return name_; }
  // The dump file's name (without directory).
  const std::string& GetFileName() const { return fileName_; }
  // The object's self-description at `level` (also kept as the last text).
  std::string Render(int level);
  std::string GetLastText();
  // Removes the inspectables (before destruction; idempotent).
  void Detach();
  std::mutex& UseLock() { return useLock_; }
  // Set (with UseLock held) when the holder leaves the registry.
  void MarkRemoved() { removed_ = true; }
  bool IsRemoved() const { return removed_; }

 private:
  class LevelInspectable;
  std::string name_;
  OxPrintSelf* object_;
  std::string fileName_;
  std::mutex useLock_;
  bool removed_ = false;
  std::mutex textLock_;
  std::string lastText_;
  std::unique_ptr<LevelInspectable> inspectables_[3];
  bool attached_ = false;
};
