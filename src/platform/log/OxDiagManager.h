#pragma once
// The diagnostics component: a process-wide set of named inspectable objects that
// report values through an inspector. The diagnostic port uses it to publish
// self-descriptions.
//
// Thread-safe. The manager's lock is held while an inspectable's inspect runs, so
// RemoveInspectable waits for a running inspection and an inspectable is never called
// after its removal returns; inspect must not add or remove inspectables.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace oxlm::diag {

class OxInspector {
 public:
  virtual ~OxInspector() = default;
  virtual void report(const std::string& label, const std::string& value) = 0;
  virtual void reportMultiLineValue(const std::string& label, const std::string& text) = 0;
};

// Collects reports as text: "label: value\n" and, for multi-line values,
// "label:\n" followed by the text (ending with a line feed).
class OxTextInspector : public OxInspector {
 public:
  void report(const std::string& label, const std::string& value) override;
  void reportMultiLineValue(const std::string& label, const std::string& text) override;
  const std::string& GetText() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

class OxInspectable {
 public:
  virtual ~OxInspectable() = default;
  virtual std::string getInspectableName() const = 0;
  virtual void inspect(OxInspector& inspector) = 0;
};

class OxDiagManager {
 public:
  // Starts the component (idempotent); returns true.
  static bool Start();
  static bool IsStarted();
  // Registers `inspectable` (not owned) under its name. False when the pointer is null
  // or the name is taken.
  static bool AddInspectable(OxInspectable* inspectable);
  // False when it was not registered.
  static bool RemoveInspectable(OxInspectable* inspectable);
  static std::vector<std::string> GetInspectableNames();
  // Runs the named inspectable's inspect; false when the name is unknown.
  static bool Inspect(const std::string& name, OxInspector& inspector);
};

}  // namespace oxlm::diag
