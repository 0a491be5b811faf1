/*
 * Gives one registered object three inspectables that differ only in name suffix and level, and
 * renders the same object on request for its holder. Both ways go through RenderObject, which runs
 * PrintSelf afresh each time, so an inspection neither reads nor changes lastText_. The
 * constructor hands raw pointers to the diagnostics manager and Detach takes them back, so the
 * inspectables must live for the whole time between.
 */
#include "dev/NIM/diagnostics/OxPrintSelfTaskManager.h"

#include <sstream>

#include "dev/NIM/diagnostics/OxDiagFiles.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxTime.h"
#include "platform/log/OxDiagManager.h"

namespace {
std::string RenderObject(OxPrintSelf* object, int level) {
  std::ostringstream out;
  if (object != nullptr) object->PrintSelf(out, level);
  return out.str();
}
}  // namespace

class OxPrintSelfTaskManager::LevelInspectable : public oxlm::diag::OxInspectable {
 public:
  LevelInspectable(std::string name, OxPrintSelf* object, int level)
      : name_(std::move(name)), object_(object), level_(level) {}
  std::string getInspectableName() const override { return name_; }
  void inspect(oxlm::diag::OxInspector& inspector) override {
    std::string text = RenderObject(object_, level_);
    // A null object and one that prints nothing both leave the text empty, so both are reported as
    // an error.
    if (text.empty()) {
      inspector.report("PrintSelf", "ERROR: Failed to get data");
    } else {
      inspector.reportMultiLineValue("PrintSelf", text);
    }
  }

 private:
  std::string name_;
  OxPrintSelf* object_;
  int level_;
};

// The name is cut to 79 characters first; the file name and the inspectable names are built from
// the cut name_.
OxPrintSelfTaskManager::OxPrintSelfTaskManager(const std::string& name, OxPrintSelf* object)
    : name_(name.substr(0, kMaxName - 1)), object_(object) {
  fileName_ = OxDiagFiles::FileNameFor(name_, "-P" + OxTimeAndDate::Now().ToLocalString("%Y-%m-%d_%H%M%S") + ".txt");
  static const char* const kSuffixes[3] = {".details", ".errors", ".general"};
  static const int kLevels[3] = {3, 2, 1};
  for (int i = 0; i < 3; ++i) {
    inspectables_[i] = std::make_unique<LevelInspectable>(name_ + kSuffixes[i], object_, kLevels[i]);
    oxlm::diag::OxDiagManager::AddInspectable(inspectables_[i].get());
  }
  attached_ = true;
}

OxPrintSelfTaskManager::~OxPrintSelfTaskManager() { Detach(); }

void OxPrintSelfTaskManager::Detach() {
  if (!attached_) return;
  // The manager holds raw pointers, so they must be removed before the array frees the
  // inspectables.
  for (auto& inspectable : inspectables_) oxlm::diag::OxDiagManager::RemoveInspectable(inspectable.get());
  attached_ = false;
}

std::shared_ptr<const std::string> OxPrintSelfTaskManager::Render(int level) {
  lastText_ = std::make_shared<const std::string>(RenderObject(object_, level));
  return lastText_;
}
