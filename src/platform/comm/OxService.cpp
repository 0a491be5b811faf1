/*
 * Delivers notifications to callbacks registered by path, and makes proxies through factories
 * registered by interface type. Both halves mark a callback or factory as in use under a lock,
 * call it with that lock released, and drop the mark when the call ends. Remove and
 * DeRegisterFactory first take the entry out and then wait for the marks of other threads to go.
 * Marks carry the thread id, so code that removes itself during its own call does not wait for
 * itself.
 */
#include "platform/comm/OxService.h"

#include <algorithm>

#include "platform/comm/OxServiceInterfaces.h"

void OxCallbackTable::Add(const OxWString& path, OxCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_.emplace(path, callback);
}

// Takes out at most one matching entry per call and does not wait for a call in progress; Remove
// adds that wait.
bool OxCallbackTable::Erase(const OxWString& path, OxCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = table_.equal_range(path);
  for (auto it = first; it != last; ++it) {
    if (it->second == callback) {
      table_.erase(it);
      return true;
    }
  }
  return false;
}

// Matches by callback and not by path, so a call running under another path is waited for as well.
void OxCallbackTable::WaitUntilIdle(OxCallback* callback) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] {
    return std::none_of(running_.begin(), running_.end(),
                        [&](const Running& r) { return r.callback == callback && r.thread != self; });
  });
}

bool OxCallbackTable::Remove(const OxWString& path, OxCallback* callback) {
  // Erasing comes first: once the entry is gone Call refuses to start, so the wait covers only
  // calls already marked. The other order would let a new call slip in between.
  if (!Erase(path, callback)) return false;
  WaitUntilIdle(callback);
  return true;
}

// The caller must hold mutex_.
bool OxCallbackTable::RegisteredLocked(const OxWString& path, OxCallback* callback) {
  auto [first, last] = table_.equal_range(path);
  return std::any_of(first, last, [&](const auto& e) { return e.second == callback; });
}

void OxCallbackTable::Call(const OxWString& path, OxCallback* callback, OxData* data) {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Notify works from a list taken earlier, so the entry may be gone by now. Checking and
    // marking under one lock means that a concurrent Remove either sees the mark or has already
    // made this check fail.
    if (!RegisteredLocked(path, callback)) return;
    running_.push_back(Running{callback, self});
  }
  // Drops the mark in a destructor so that it also goes when the callback throws; a mark left
  // behind would keep Remove on another thread waiting forever.
  struct Done {
    OxCallbackTable& t;
    OxCallback* callback;
    std::thread::id self;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(t.mutex_);
        // Erases a single mark, because a callback that notifies itself again on the same thread
        // has several equal ones.
        auto it = std::find_if(t.running_.begin(), t.running_.end(),
                               [&](const Running& r) { return r.callback == callback && r.thread == self; });
        if (it != t.running_.end()) t.running_.erase(it);
      }
      t.idle_.notify_all();
    }
  } done{*this, callback, self};
  // Runs without mutex_, so the callback may itself add, remove or notify.
  callback->Notify(path, data);
}

void OxCallbackTable::Notify(const OxWString& path, OxData* data) {
  // Copied first because callbacks may change the table while they run. One added during this
  // round is not called until the next.
  std::vector<OxCallback*> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = table_.equal_range(path);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  for (OxCallback* cb : targets) Call(path, cb, data);
}

void OxCallbackTable::NotifyOne(const OxWString& path, OxCallback* callback, OxData* data) {
  Call(path, callback, data);
}

std::vector<OxWString> OxCallbackTable::Paths() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OxWString> paths;
  for (auto& [path, cb] : table_) {
    // Equal paths stand next to each other in the table, so comparing with the last one kept is
    // enough: a, a, b gives a, b.
    if (paths.empty() || paths.back() != path) paths.push_back(path);
  }
  return paths;
}

size_t OxCallbackTable::Count(const OxWString& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_.count(path);
}

OxProxyFactories& OxProxyFactories::Instance() {
  static OxProxyFactories instance;
  return instance;
}

// Hands over itself, since calling Instance from here would re-enter the initialisation of the
// static object still being built.
OxProxyFactories::OxProxyFactories() { OxRegisterPolicyServerFactories(*this); }

// CreateProxy uses the last factory in the list, so a later registration overrides earlier ones,
// and removing it brings the previous one back.
void OxProxyFactories::RegisterFactory(const std::string& interfaceType, OxProxyFactory* factory) {
  OxWriteLock lock(lock_);
  factories_[interfaceType].push_back(factory);
}

void OxProxyFactories::DeRegisterFactory(const std::string& interfaceType, OxProxyFactory* factory) {
  {
    OxWriteLock lock(lock_);
    auto it = factories_.find(interfaceType);
    if (it == factories_.end()) return;
    auto& list = it->second;
    // Removes every entry of this factory under the type, even if it was registered more than
    // once.
    list.erase(std::remove(list.begin(), list.end(), factory), list.end());
    if (list.empty()) factories_.erase(it);
  }
  // A proxy being made by this factory on another thread finishes first; a factory that
  // deregisters itself while it creates does not wait for itself.
  const std::thread::id self = std::this_thread::get_id();
  // The registry lock is already released here; a factory still at work may ask for further
  // proxies and could not finish if this thread held it.
  std::unique_lock<std::mutex> use(useMutex_);
  unused_.wait(use, [&] {
    return std::none_of(inUse_.begin(), inUse_.end(), [&](const auto& u) { return u.first == factory && u.second != self; });
  });
}

uint32_t OxProxyFactories::CreateProxy(const std::string& interfaceType, int location, OxProxyBase*& proxy) {
  proxy = nullptr;
  OxProxyFactory* factory = nullptr;
  const std::thread::id self = std::this_thread::get_id();
  {
    OxReadLock lock(lock_);
    auto it = factories_.find(interfaceType);
    if (it == factories_.end() || it->second.empty()) return OxCommCode::kNoFactory;
    factory = it->second.back();
    std::lock_guard<std::mutex> use(useMutex_);  // marked before the read lock goes
    inUse_.emplace_back(factory, self);
  }
  struct Release {
    OxProxyFactories& r;
    OxProxyFactory* factory;
    std::thread::id self;
    // Runs on an exception from the factory too, so that DeRegisterFactory is not left waiting on
    // a stale mark.
    ~Release() {
      {
        std::lock_guard<std::mutex> use(r.useMutex_);
        auto it = std::find(r.inUse_.begin(), r.inUse_.end(), std::make_pair(factory, self));
        if (it != r.inUse_.end()) r.inUse_.erase(it);
      }
      r.unused_.notify_all();
    }
  } release{*this, factory, self};
  // Created outside the registry lock: a service's construction may itself ask for
  // proxies.
  const uint32_t r = factory->CreateProxy(location, proxy);
  // Success without a proxy is turned into an error, so a result of 0 means that proxy is not
  // null.
  if (r == 0 && proxy == nullptr) return OxCommCode::kFactoryFailed;
  return r;
}

// Does not return: each branch throws, and the exception carries the code. Call it only after a
// failure, since 0 would also be reported as an unknown error.
void OxProxyFactories::ThrowFor(uint32_t code) {
  switch (code) {
    case OxCommCode::kNoFactory: throw OxCommException("No Factory found for the specified Service", code);
    case OxCommCode::kFactoryFailed: throw OxCommException("Factory could not create proxy", code);
    default: throw OxCommException("Unknown error creating proxy", code);
  }
}
