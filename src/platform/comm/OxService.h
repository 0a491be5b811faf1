#pragma once
// Services, stubs, proxies and their factories.
//
// A service interface `T` derives from OxService, declares a static GetServiceName and
// its operations, and implements DispatchMethod (the stub's side of its remote methods).
// Then:
//   class S : public OxServiceImpl<T>      - the implementation, reached locally;
//   class P : public OxServiceProxy<T>     - the marshalling proxy, reached remotely;
//   OxProxyFactoryImpl<T, S, P> factory;   - hands out OxLocalProxy or OxRemoteProxy.
// Callers ask OxProxyFactories::Instance().GetProxy<T>(location) and use the handle.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm/OxCallback.h"
#include "platform/comm/OxCommChannel.h"
#include "platform/comm/OxCommException.h"
#include "platform/comm/OxCommFramework.h"
#include "platform/comm/OxCommStream.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxSync.h"

class OxService : public OxPrintSelf {
 public:
  ~OxService() override = default;
  void PrintSelf(std::ostream& out, int level) override { (void)out; (void)level; }
  virtual std::string GetName() = 0;
  virtual bool IsLocal() = 0;
  virtual uint32_t Install() = 0;
  virtual uint32_t Uninstall() = 0;
  virtual uint32_t Open() = 0;
  virtual uint32_t OpenCA() = 0;
  virtual uint32_t Close() = 0;
  virtual uint32_t CloseCA() = 0;
  virtual uint32_t GetVersion(int& version) = 0;
  virtual uint32_t RegisterCallback(const OxWString& path, OxCallback* callback) = 0;
  virtual uint32_t DeregisterCallback(const OxWString& path, OxCallback* callback) = 0;
  virtual uint32_t Reload() = 0;
  // The stub's side of the interface's remote methods: reads the arguments from `in`,
  // calls the operation and writes its result code and outputs to `out`. False when the
  // method name is not the interface's (the stub then answers kUnknownMethod).
  virtual bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) {
    (void)method; (void)in; (void)out;
    return false;
  }
};

// Something that sends requests and waits for their responses.
class OxSender {
 public:
  virtual ~OxSender() = default;
  // 0 and the response body, or a framework (transport) code.
  virtual uint32_t SendRequest(OxMessageType type, const OxCommStream& body, OxCommStream& reply) = 0;
};

// A table of (path, callback) pairs with the notification rules of services and
// proxies.
//
// The framework's rule for user code: it never calls a callback (or any other code of
// a caller) while it holds a lock that a caller of the framework can also take. Notify
// therefore calls the callbacks with no lock held: a callback may register, deregister
// and call through the proxy or service that delivered it, from its own thread or any
// other. Remove waits until a call of the callback that is in progress on another
// thread has returned, so once Remove returned the callback is neither running nor
// called again (a callback that removes itself does not wait for itself). So: never
// call Remove while holding a lock that the callback may need.
class OxCallbackTable {
 public:
  void Add(const OxWString& path, OxCallback* callback);
  // Erase, then WaitUntilIdle. False when the exact pair is not registered.
  bool Remove(const OxWString& path, OxCallback* callback);
  // Takes the pair out without waiting for a call in progress. False when absent.
  bool Erase(const OxWString& path, OxCallback* callback);
  // Returns once no other thread is inside `callback`'s Notify through this table.
  void WaitUntilIdle(OxCallback* callback);
  // Calls every callback registered under exactly `path`, in table order; one removed
  // meanwhile (also by an earlier callback of this round) is skipped.
  void Notify(const OxWString& path, OxData* data);
  // Calls `callback` if it is (still) registered under `path`.
  void NotifyOne(const OxWString& path, OxCallback* callback, OxData* data);
  std::vector<OxWString> Paths();
  size_t Count(const OxWString& path);

 private:
  bool RegisteredLocked(const OxWString& path, OxCallback* callback);
  // Runs one callback with the table unlocked, recorded as running meanwhile.
  void Call(const OxWString& path, OxCallback* callback, OxData* data);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::multimap<OxWString, OxCallback*> table_;
  struct Running {
    OxCallback* callback;
    std::thread::id thread;
  };
  std::vector<Running> running_;
};

// The stub: answers the generic messages and hands calls to the service.
template <class T>
class OxServiceStub : public OxReceiver {
 public:
  explicit OxServiceStub(T* service) : service_(service) {}
  ~OxServiceStub() override { DropRemoteCallbacks(); }
  OxServiceStub(const OxServiceStub&) = delete;
  OxServiceStub& operator=(const OxServiceStub&) = delete;

  void Receive(const OxMessage& request, OxMessage& response, const std::shared_ptr<OxCommPeer>& peer) override;
  void PeerClosed(OxCommPeer* peer) override;
  // Deregisters every callback that remote parties registered through this stub.
  void DropRemoteCallbacks();

 private:
  // Forwards a notification to the remote proxy that subscribed.
  class RemoteCallback : public OxCallback {
   public:
    RemoteCallback(std::weak_ptr<OxCommPeer> peer, uint32_t subscription, std::string service)
        : peer_(std::move(peer)), subscription_(subscription), service_(std::move(service)) {}
    void Notify(const OxWString& path, OxData* data) override {
      auto peer = peer_.lock();
      if (!peer) return;
      OxMessage m;
      m.type = static_cast<uint32_t>(OxMessageType::kNotify);
      m.from.service = service_;
      m.body << subscription_ << path << (data != nullptr ? data->changedPath : OxWString())
             << (data != nullptr ? data->status : 0);
      peer->PostNotification(std::move(m));  // queued: a slow subscriber never holds the changer
    }
   private:
    std::weak_ptr<OxCommPeer> peer_;
    uint32_t subscription_;
    std::string service_;
  };
  struct Subscription {
    uint64_t peer;
    uint32_t id;
    OxWString path;
    std::unique_ptr<RemoteCallback> callback;
  };

  T* service_;
  OxCriticalSection lock_;
  std::vector<Subscription> subscriptions_;
};

// The service base of an implementation: the callback table, publication of the stub
// and the generic operations. Open publishes the stub under GetServiceName with the
// service's version; Close withdraws it (waiting for remote calls in flight) and drops
// the callbacks remote parties registered through it. The owner closes a published
// service before destroying it: the destructor's own Close runs when the derived
// parts are already gone. Open and Close are the owner's (one thread); everything else
// is thread-safe.
template <class T>
class OxServiceImpl : public T {
 public:
  OxServiceImpl() : stub_(this) {}
  ~OxServiceImpl() override {
    Close();
    CloseCA();
  }
  std::string GetName() override { return T::GetServiceName(); }
  bool IsLocal() override { return true; }
  uint32_t Install() override { return 0; }
  uint32_t Uninstall() override { return 0; }
  uint32_t Open() override { return Publish(false); }
  uint32_t OpenCA() override { return Publish(true); }
  uint32_t Close() override { return Withdraw(false); }
  uint32_t CloseCA() override { return Withdraw(true); }
  uint32_t RegisterCallback(const OxWString& path, OxCallback* callback) override {
    callbacks_.Add(path, callback);
    return 0;
  }
  uint32_t DeregisterCallback(const OxWString& path, OxCallback* callback) override {
    return callbacks_.Remove(path, callback) ? 0 : OxCommCode::kCallbackNotRegistered;
  }
  uint32_t Reload() override { return 0; }

 protected:
  void Notify(const OxWString& path, OxData* data) { callbacks_.Notify(path, data); }
  std::vector<OxWString> RegisteredPaths() { return callbacks_.Paths(); }
  const OxObjectAddress& GetAddress() const { return address_; }

 private:
  uint32_t Publish(bool ca) {
    int version = 0;
    this->GetVersion(version);
    bool& published = ca ? publishedCA_ : published_;
    if (published) return 0;
    const uint32_t r = OxCommFrameworks::Get(ca).RegisterService(GetName(), &stub_, address_, version);
    if (r == 0) published = true;
    return r;
  }
  uint32_t Withdraw(bool ca) {
    bool& published = ca ? publishedCA_ : published_;
    if (!published) return 0;
    published = false;
    const uint32_t r = OxCommFrameworks::Get(ca).DeregisterService(GetName());
    if (!published_ && !publishedCA_) stub_.DropRemoteCallbacks();
    return r;
  }

  OxCallbackTable callbacks_;
  OxServiceStub<T> stub_;
  OxObjectAddress address_;
  bool published_ = false;
  bool publishedCA_ = false;
};

// The base of a marshalling proxy: a channel to the service, the generic operations and
// the proxy's own callback table, whose subscriptions it keeps at the service (and
// makes again after every reconnection).
template <class T>
class OxServiceProxy : public T, public OxSender, public OxReceiver {
 public:
  OxServiceProxy()
      : events_(*this),
        channel_(OxCommFrameworks::Get(std::string(T::GetServiceName()) == "OxsiteCA"), T::GetServiceName(),
                 &events_) {}
  ~OxServiceProxy() override = default;

  std::string GetName() override { return T::GetServiceName(); }
  bool IsLocal() override { return false; }
  uint32_t Install() override { return OxCommCode::kNotAvailableOnProxy; }
  uint32_t Uninstall() override { return OxCommCode::kNotAvailableOnProxy; }
  uint32_t Open() override { return OxCommCode::kNotAvailableOnProxy; }
  uint32_t OpenCA() override { return OxCommCode::kNotAvailableOnProxy; }
  uint32_t Close() override { return OxCommCode::kNotAvailableOnProxy; }
  uint32_t CloseCA() override { return OxCommCode::kNotAvailableOnProxy; }

  uint32_t GetVersion(int& version) override {
    OxCommStream reply;
    uint32_t r = SendRequest(OxMessageType::kVersion, OxCommStream(), reply);
    if (r != 0) return r;
    return Read(reply, [&](OxCommStream& in) { int32_t v = 0; in >> v; version = v; });
  }
  uint32_t Reload() override {
    OxCommStream reply;
    uint32_t r = SendRequest(OxMessageType::kReload, OxCommStream(), reply);
    return r != 0 ? r : Read(reply, [](OxCommStream&) {});
  }
  // Kept and re-sent whenever the connection comes up; 0 once recorded.
  uint32_t RegisterCallback(const OxWString& path, OxCallback* callback) override;
  uint32_t DeregisterCallback(const OxWString& path, OxCallback* callback) override;

  uint32_t SendRequest(OxMessageType type, const OxCommStream& body, OxCommStream& reply) override {
    return channel_.Call(type, body, reply);
  }
  // Sends a call of `method` with the arguments `writeArgs` writes. Returns the
  // transport code when it is not 0, else the result code; `readOutputs` reads the
  // outputs after a result of 0 only (a failed call may answer nothing more).
  template <class WriteArgs, class ReadOutputs>
  uint32_t CallMethod(const char* method, WriteArgs writeArgs, ReadOutputs readOutputs) {
    OxCommStream body;
    body << method;
    writeArgs(body);
    OxCommStream reply;
    const uint32_t r = SendRequest(OxMessageType::kCall, body, reply);
    return r != 0 ? r : Read(reply, readOutputs);
  }
  bool IsConnected() { return channel_.IsConnected(); }

  // Notifications arrive through the channel; nothing is received as a request.
  void Receive(const OxMessage&, OxMessage& response, const std::shared_ptr<OxCommPeer>&) override {
    response.type = static_cast<uint32_t>(OxMessageType::kError);
    response.body << OxCommCode::kUnknownMethod;
  }

 protected:
  // Reads the result code; on 0, the outputs. A short body gives kProtocolError.
  template <class ReadOutputs>
  static uint32_t Read(OxCommStream& reply, ReadOutputs readOutputs) {
    try {
      uint32_t result = 0;
      reply >> result;
      if (result == 0) readOutputs(reply);
      return result;
    } catch (const OxCommException& e) {
      return e.GetCode();
    }
  }

 private:
  // The channel's events reach the proxy through this member, which lives until the
  // channel's threads have ended (the proxy's own vtable is being torn down by then).
  class Events : public OxCommChannelListener {
   public:
    explicit Events(OxServiceProxy& p) : p_(p) {}
    void OnChannelConnected() override { p_.HandleConnected(); }
    void OnChannelDisconnected() override { p_.HandleDisconnected(); }
    void OnChannelNotify(const OxMessage& message) override { p_.HandleNotify(message); }
    void OnChannelMissedNotifications() override { p_.HandleMissed(); }
   private:
    OxServiceProxy& p_;
  };
  void HandleConnected();
  void HandleDisconnected();
  void HandleNotify(const OxMessage& message);
  void HandleMissed();
  uint32_t Subscribe(uint32_t id, const OxWString& path) {
    OxCommStream body, reply;
    body << id << path;
    const uint32_t r = channel_.Call(OxMessageType::kRegisterCallback, body, reply);
    return r != 0 ? r : Read(reply, [](OxCommStream&) {});
  }
  void UpdatePersistence() {
    OxCriticalSectionLock lock(lock_);
    channel_.SetPersistent(!subscriptions_.empty() || connectionCallbacks_ > 0);
  }

  OxCriticalSection lock_;
  OxCallbackTable callbacks_;
  std::map<OxWString, uint32_t> subscriptions_;  // path -> subscription id at the service
  uint32_t nextSubscription_ = 1;
  int connectionCallbacks_ = 0;
  Events events_;
  // Last member: destroyed first, so its threads end before anything they use.
  OxCommChannel channel_;
};

// ---- proxies handed out by factories ------------------------------------------------

class OxProxyBase {
 public:
  virtual ~OxProxyBase() = default;
};

template <class T>
class OxProxy : public OxProxyBase {
 public:
  virtual T* Get() = 0;
  T* operator->() { return Get(); }
  T& operator*() { return *Get(); }
};

// The holder of one proxy: -> reaches the service interface; Release (or the
// destructor) gives the proxy back.
template <class T>
class OxProxyHandle {
 public:
  OxProxyHandle() = default;
  explicit OxProxyHandle(OxProxy<T>* proxy) : proxy_(proxy) {}
  T* operator->() const { return proxy_->Get(); }
  T& operator*() const { return *proxy_->Get(); }
  T* Get() const { return proxy_ ? proxy_->Get() : nullptr; }
  explicit operator bool() const { return proxy_ != nullptr; }
  void Release() { proxy_.reset(); }

 private:
  std::unique_ptr<OxProxy<T>> proxy_;
};

// The one in-process service object, created by the first local proxy and destroyed
// with the last one.
template <class T, class S>
class OxLocalProxy : public OxProxy<T> {
 public:
  OxLocalProxy() {
    OxCriticalSectionLock lock(Lock());
    ++Count();
    if (Count() == 1) {
      try {
        Service() = new S();
      } catch (...) {
        --Count();
        throw;
      }
    } else if (Service() == nullptr) {
      --Count();
      throw OxException("LocalProxy Error - recursive calls");
    }
  }
  ~OxLocalProxy() override {
    OxCriticalSectionLock lock(Lock());
    if (--Count() == 0) {
      delete Service();
      Service() = nullptr;
    }
  }
  OxLocalProxy(const OxLocalProxy&) = delete;
  OxLocalProxy& operator=(const OxLocalProxy&) = delete;
  T* Get() override { return Service(); }

 private:
  static OxCriticalSection& Lock() { static OxCriticalSection l; return l; }
  static int& Count() { static int c = 0; return c; }
  static S*& Service() { static S* s = nullptr; return s; }
};

template <class T, class P>
class OxRemoteProxy : public OxProxy<T> {
 public:
  OxRemoteProxy() : proxy_(std::make_unique<P>()) {}
  T* Get() override { return proxy_.get(); }

 private:
  std::unique_ptr<P> proxy_;
};

class OxProxyFactory {
 public:
  virtual ~OxProxyFactory() = default;
  // location: 0 any, 1 local, 2 remote. 0 and a new proxy, or a code.
  virtual uint32_t CreateProxy(int location, OxProxyBase*& proxy) = 0;
};

// The registry of factories by interface type. Look-ups take the read lock to pick the
// factory and mark it in use; the factory then runs without any registry lock (a
// service's construction may itself ask for proxies). DeRegisterFactory waits until
// no other thread is inside that factory, so the factory may be destroyed once it
// returned. Thread-safe.
class OxProxyFactories {
 public:
  static OxProxyFactories& Instance();
  // A later registration for the same type takes precedence until it is deregistered.
  void RegisterFactory(const std::string& interfaceType, OxProxyFactory* factory);
  void DeRegisterFactory(const std::string& interfaceType, OxProxyFactory* factory);
  uint32_t CreateProxy(const std::string& interfaceType, int location, OxProxyBase*& proxy);

  // Throws OxCommException: kNoFactory "No Factory found for the specified Service",
  // kFactoryFailed "Factory could not create proxy", else "Unknown error creating proxy".
  template <class T>
  OxProxyHandle<T> GetProxy(int location = 0) {
    OxProxyBase* proxy = nullptr;
    const uint32_t r = CreateProxy(T::GetServiceName(), location, proxy);
    if (r != 0 || proxy == nullptr) ThrowFor(r == 0 ? OxCommCode::kFactoryFailed : r);
    return OxProxyHandle<T>(static_cast<OxProxy<T>*>(proxy));
  }
  [[noreturn]] static void ThrowFor(uint32_t code);

 private:
  OxProxyFactories();
  OxRWMutex lock_{"proxy factories"};
  std::map<std::string, std::vector<OxProxyFactory*>> factories_;
  std::mutex useMutex_;
  std::condition_variable unused_;
  std::vector<std::pair<OxProxyFactory*, std::thread::id>> inUse_;
};

// A factory that registers itself for T at construction and deregisters at destruction.
template <class T, class S, class P>
class OxProxyFactoryImpl : public OxProxyFactory {
 public:
  OxProxyFactoryImpl() { OxProxyFactories::Instance().RegisterFactory(T::GetServiceName(), this); }
  ~OxProxyFactoryImpl() override { OxProxyFactories::Instance().DeRegisterFactory(T::GetServiceName(), this); }
  uint32_t CreateProxy(int location, OxProxyBase*& proxy) override {
    const std::string name = T::GetServiceName();
    const bool here = OxCommFrameworks::Get(false).IsServiceRegistered(name) ||
                      OxCommFrameworks::Get(true).IsServiceRegistered(name);
    if (location == 1 || (here && location != 2)) {
      proxy = new OxLocalProxy<T, S>();
    } else {
      proxy = new OxRemoteProxy<T, P>();
    }
    return 0;
  }
};

// A factory for a service that runs in another process only.
template <class T, class P>
class OxRemoteProxyFactory : public OxProxyFactory {
 public:
  uint32_t CreateProxy(int location, OxProxyBase*& proxy) override {
    if (location == 1) return OxCommCode::kFactoryFailed;
    proxy = new OxRemoteProxy<T, P>();
    return 0;
  }
};

#include "platform/comm/OxService.inl"
