#pragma once
// Change and connection callbacks.
//
// A service (or a service proxy) calls Notify(path, data) on every callback that is
// registered under `path` when a value at or below that path changed, and under
// "Connection" when the proxy's connection to its service went up (status 1) or down
// (status 0). Notifications from a remote service arrive on a framework thread of the
// proxy, never on the caller's thread; a callback may make calls through the proxy
// that delivered it, and register or deregister callbacks on it, but must not destroy
// that proxy.
//
// When notifications were lost because the proxy fell too far behind, every change
// callback of the proxy is called once more with the changed path equal to the path it
// registered: anything below may have changed, read it again.
//
// The framework never runs a callback while holding a lock that a caller of the
// framework can take (its own proxy and table locks included). In turn, a caller must
// not hold a lock that its callback needs while it deregisters that callback:
// DeregisterCallback waits for a notification of it in progress on another thread.
#include <cstdint>

#include "platform/foundation/OxString.h"

// What a notification carries.
class OxData {
 public:
  virtual ~OxData() = default;
  OxWString changedPath;  // the path whose value changed (empty for connection events)
  int32_t status = 0;     // connection status: 1 connected, 0 not connected
};

class OxCallback {
 public:
  virtual ~OxCallback() = default;
  // `path` is the path under which the callback was registered; `data` lives only for
  // the duration of the call and may be null.
  virtual void Notify(const OxWString& path, OxData* data) = 0;
};

// Turns a notification into a call of `method` on `object` with this callback as its
// argument; GetPath and GetData tell the member what arrived (valid during the call).
template <class T>
class OxMethodCallback : public OxCallback {
 public:
  using Method = void (T::*)(OxCallback*);
  OxMethodCallback(T* object, Method method) : object_(object), method_(method) {}
  void Notify(const OxWString& path, OxData* data) override {
    path_ = path;
    data_ = data;
    (object_->*method_)(this);
    data_ = nullptr;
  }
  const OxWString& GetPath() const { return path_; }
  OxData* GetData() const { return data_; }

 private:
  T* object_;
  Method method_;
  OxWString path_;
  OxData* data_ = nullptr;
};

// Turns a connection notification into a call of `method` with the status.
template <class T>
class OxMethodConnectionCallback : public OxCallback {
 public:
  using Method = void (T::*)(int32_t status);
  OxMethodConnectionCallback(T* object, Method method) : object_(object), method_(method) {}
  void Notify(const OxWString&, OxData* data) override { (object_->*method_)(data != nullptr ? data->status : 0); }

 private:
  T* object_;
  Method method_;
};

// The path under which connection callbacks are registered on a proxy.
inline const OxWString& OxConnectionCallbackPath() {
  static const OxWString path(u"Connection");
  return path;
}
