#pragma once
// The diagnostic port's holder for one registered self-description: renders it at a
// level, keeps the last text, names its dump file "<name>-P<time>.txt" (fixed for the
// holder's life, so each dump replaces the previous one) and publishes three
// inspectables with the diagnostics component, "<name>.details", "<name>.errors" and
// "<name>.general" (levels 3, 2 and 1).
//
// Owned by the registry, which renders while holding an OxDiagPublished::Use of the
// holder so that unregistration can wait for it. The destructor removes the
// inspectables (waiting for a running inspection).
#include <memory>
#include <string>

#include "dev/NIM/diagnostics/OxDiagPublished.h"

class OxPrintSelf;

class OxPrintSelfTaskManager : public OxDiagPublished {
 public:
  static constexpr size_t kMaxName = 80;

  OxPrintSelfTaskManager(const std::string& name, OxPrintSelf* object);
  ~OxPrintSelfTaskManager() override;

  const std::string& GetName() const { return name_; }
  // The dump file's name (without directory).
  const std::string& GetFileName() const { return fileName_; }
  // The object's self-description at `level`, kept as the last text until the next
  // call (with a Use held).
  std::shared_ptr<const std::string> Render(int level);
  // Removes the inspectables (before destruction; idempotent).
  void Detach();

 private:
  class LevelInspectable;
  std::string name_;
  OxPrintSelf* object_;
  std::string fileName_;
  std::shared_ptr<const std::string> lastText_;
  std::unique_ptr<LevelInspectable> inspectables_[3];
  bool attached_ = false;
};
