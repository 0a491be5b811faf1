#include "platform/comm/OxService.h"

#include <algorithm>

#include "platform/comm/OxServiceInterfaces.h"

void OxCallbackTable::Add(const OxWString& path, OxCallback* callback) {
  OxCriticalSectionLock lock(lock_);
  table_.emplace(path, callback);
}

bool OxCallbackTable::Remove(const OxWString& path, OxCallback* callback) {
  OxCriticalSectionLock lock(lock_);
  auto [first, last] = table_.equal_range(path);
  for (auto it = first; it != last; ++it) {
    if (it->second == callback) {
      table_.erase(it);
      return true;
    }
  }
  return false;
}

void OxCallbackTable::Notify(const OxWString& path, OxData* data) {
  OxCriticalSectionLock lock(lock_);
  std::vector<OxCallback*> targets;
  auto [first, last] = table_.equal_range(path);
  for (auto it = first; it != last; ++it) targets.push_back(it->second);
  for (OxCallback* cb : targets) {
    // A callback removed by an earlier one in this round is skipped.
    auto [f, l] = table_.equal_range(path);
    if (std::none_of(f, l, [&](const auto& e) { return e.second == cb; })) continue;
    cb->Notify(path, data);
  }
}

void OxCallbackTable::NotifyOne(const OxWString& path, OxCallback* callback, OxData* data) {
  OxCriticalSectionLock lock(lock_);
  auto [first, last] = table_.equal_range(path);
  if (std::any_of(first, last, [&](const auto& e) { return e.second == callback; })) callback->Notify(path, data);
}

std::vector<OxWString> OxCallbackTable::Paths() {
  OxCriticalSectionLock lock(lock_);
  std::vector<OxWString> paths;
  for (auto& [path, cb] : table_) {
    if (paths.empty() || paths.back() != path) paths.push_back(path);
  }
  return paths;
}

size_t OxCallbackTable::Count(const OxWString& path) {
  OxCriticalSectionLock lock(lock_);
  return table_.count(path);
}

OxProxyFactories& OxProxyFactories::Instance() {
  static OxProxyFactories instance;
  return instance;
}

OxProxyFactories::OxProxyFactories() { OxRegisterPolicyServerFactories(*this); }

void OxProxyFactories::RegisterFactory(const std::string& interfaceType, OxProxyFactory* factory) {
  OxWriteLock lock(lock_);
  factories_[interfaceType].push_back(factory);
}

void OxProxyFactories::DeRegisterFactory(const std::string& interfaceType, OxProxyFactory* factory) {
  OxWriteLock lock(lock_);
  auto it = factories_.find(interfaceType);
  if (it == factories_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), factory), list.end());
  if (list.empty()) factories_.erase(it);
}

uint32_t OxProxyFactories::CreateProxy(const std::string& interfaceType, int location, OxProxyBase*& proxy) {
  proxy = nullptr;
  OxProxyFactory* factory = nullptr;
  {
    OxReadLock lock(lock_);
    auto it = factories_.find(interfaceType);
    if (it == factories_.end() || it->second.empty()) return OxCommCode::kNoFactory;
    factory = it->second.back();
  }
  // Created outside the lock: a service's construction may itself ask for proxies.
  const uint32_t r = factory->CreateProxy(location, proxy);
  if (r == 0 && proxy == nullptr) return OxCommCode::kFactoryFailed;
  return r;
}

void OxProxyFactories::ThrowFor(uint32_t code) {
  switch (code) {
    case OxCommCode::kNoFactory: throw OxCommException("No Factory found for the specified Service", code);
    case OxCommCode::kFactoryFailed: throw OxCommException("Factory could not create proxy", code);
    default: throw OxCommException("Unknown error creating proxy", code);
  }
}
