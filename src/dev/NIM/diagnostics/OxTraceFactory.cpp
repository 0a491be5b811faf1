/*
 * Makes line traces and decoders and hands out plain pointers, while two process-wide lists own
 * the objects. One lock guards both lists, and each creating, releasing and counting function
 * takes it once. A pointer stays usable until it is passed to Release.
 */
#include "dev/NIM/diagnostics/OxTraceFactory.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"

namespace {

// Never destroyed: traces may be written by threads that outlive static destruction.
struct FactoryLists {
  std::mutex lock;
  std::vector<std::unique_ptr<OxLineTrace>> traces;
  std::vector<std::unique_ptr<OxDecode>> decoders;
};

FactoryLists& Lists() {
  static FactoryLists* lists = new FactoryLists;
  return *lists;
}

template <typename T>
bool ReleaseFrom(std::vector<std::unique_ptr<T>>& list, T* object) {
  // The search compares addresses only, so a pointer that is not in the list is never
  // dereferenced.
  auto it = std::find_if(list.begin(), list.end(), [object](const auto& p) { return p.get() == object; });
  if (object == nullptr || it == list.end()) return false;
  // Erasing the unique_ptr deletes the object while the caller still holds the lock; its
  // destructor must therefore not call back into this factory, as the mutex is not recursive.
  list.erase(it);
  return true;
}

}  // namespace

namespace OxTraceFactory {

OxLineTrace* CreateTrace() {
  // The trace is built before the lock is taken, so other callers wait only for the list
  // insertion.
  auto trace = std::make_unique<OxLineTrace>(kDefaultTraceSize);
  OxLineTrace* result = trace.get();
  std::lock_guard<std::mutex> g(Lists().lock);
  Lists().traces.push_back(std::move(trace));
  return result;
}

OxDecode* CreateDecoder(const std::string& name) {
  std::unique_ptr<OxDecode> decoder;
  if (name == "TEXT") {
    decoder = std::make_unique<OxTextDecode>();
  } else {
    decoder = std::make_unique<OxHEXDecode>();
  }
  OxDecode* result = decoder.get();
  std::lock_guard<std::mutex> g(Lists().lock);
  Lists().decoders.push_back(std::move(decoder));
  return result;
}

bool Release(OxLineTrace* trace) {
  std::lock_guard<std::mutex> g(Lists().lock);
  return ReleaseFrom(Lists().traces, trace);
}

bool Release(OxDecode* decoder) {
  std::lock_guard<std::mutex> g(Lists().lock);
  return ReleaseFrom(Lists().decoders, decoder);
}

size_t LiveTraceCount() {
  std::lock_guard<std::mutex> g(Lists().lock);
  return Lists().traces.size();
}

size_t LiveDecoderCount() {
  std::lock_guard<std::mutex> g(Lists().lock);
  return Lists().decoders.size();
}

}  // namespace OxTraceFactory
