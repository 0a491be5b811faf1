/*
 * Keeps a process-wide, mutex-guarded map from names to inspectable objects and runs one on
 * request. The objects report label and value pairs to the inspector passed in, and the text
 * inspector appends these to one growing string. The started flag is separate: registration and
 * inspection do not check it.
 */
#include "platform/log/OxDiagManager.h"

#include <atomic>

namespace oxlm::diag {
namespace {

struct DiagState {
  std::mutex mutex;
  std::map<std::string, OxInspectable*> inspectables;
  std::atomic<bool> started{false};
};

DiagState& GetState() {
  static DiagState* state = new DiagState;  // lives for the whole process
  return *state;
}

}  // namespace

void OxTextInspector::report(const std::string& label, const std::string& value) {
  text_ += label;
  text_ += ": ";
  text_ += value;
  text_ += '\n';
}

void OxTextInspector::reportMultiLineValue(const std::string& label, const std::string& text) {
  text_ += label;
  text_ += ":\n";
  text_ += text;
  // The empty test must come first, as back() on an empty string is undefined; empty text yields a
  // blank line.
  if (text.empty() || text.back() != '\n') text_ += '\n';
}

bool OxDiagManager::Start() {
  GetState().started = true;
  return true;
}

bool OxDiagManager::IsStarted() { return GetState().started.load(); }

bool OxDiagManager::AddInspectable(OxInspectable* inspectable) {
  if (!inspectable) return false;
  DiagState& s = GetState();
  // Asked for before locking, so the object's own code does not run under the lock here.
  std::string name = inspectable->getInspectableName();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.inspectables.emplace(std::move(name), inspectable).second;
}

bool OxDiagManager::RemoveInspectable(OxInspectable* inspectable) {
  DiagState& s = GetState();
  std::lock_guard<std::mutex> g(s.mutex);
  // Searches by pointer, so removal does not depend on the object still returning the name it
  // registered with.
  for (auto it = s.inspectables.begin(); it != s.inspectables.end(); ++it) {
    if (it->second == inspectable) {
      s.inspectables.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> OxDiagManager::GetInspectableNames() {
  DiagState& s = GetState();
  std::lock_guard<std::mutex> g(s.mutex);
  std::vector<std::string> names;
  names.reserve(s.inspectables.size());
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, inspectable] : s.inspectables) names.push_back(name);
  return names;
}

bool OxDiagManager::Inspect(const std::string& name, OxInspector& inspector) {
  DiagState& s = GetState();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.inspectables.find(name);
  if (it == s.inspectables.end()) return false;
  // The mutex is not recursive, so inspect must not call GetInspectableNames or Inspect either.
  it->second->inspect(inspector);
  return true;
}

}  // namespace oxlm::diag
