// Template bodies of OxService.h; included only from there.
#pragma once

template <class T>
void OxServiceStub<T>::Receive(const OxMessage& request, OxMessage& response,
                               const std::shared_ptr<OxCommPeer>& peer) {
  OxCommStream in = request.body;
  OxCommStream& out = response.body;
  switch (static_cast<OxMessageType>(request.type)) {
    case OxMessageType::kCall: {
      std::string method;
      in >> method;
      if (!service_->DispatchMethod(method, in, out)) {
        out.Clear();
        out << OxCommCode::kUnknownMethod;
      }
      return;
    }
    case OxMessageType::kVersion: {
      int version = 0;
      const uint32_t r = service_->GetVersion(version);
      out << r << static_cast<int32_t>(version);
      return;
    }
    case OxMessageType::kReload:
      out << service_->Reload();
      return;
    case OxMessageType::kRegisterCallback: {
      uint32_t id = 0;
      OxWString path;
      in >> id >> path;
      if (path.GetLength() > OxCommLimits::kMaxCallbackPathUnits) {
        out << OxCommCode::kBadArgument;
        return;
      }
      OxCriticalSectionLock lock(lock_);
      size_t mine = 0;
      for (auto& s : subscriptions_) {
        if (s.peer != peer->GetId()) continue;
        if (s.id == id) {  // a repeated registration is already in force
          out << OxCommCode::kOk;
          return;
        }
        ++mine;
      }
      if (mine >= OxCommLimits::kMaxSubscriptionsPerPeer) {
        out << OxCommCode::kBadArgument;
        return;
      }
      Subscription s{peer->GetId(), id, path,
                     std::make_unique<RemoteCallback>(peer, id, T::GetServiceName())};
      const uint32_t r = service_->RegisterCallback(path, s.callback.get());
      if (r == 0) subscriptions_.push_back(std::move(s));
      out << r;
      return;
    }
    case OxMessageType::kDeregisterCallback: {
      uint32_t id = 0;
      in >> id;
      OxCriticalSectionLock lock(lock_);
      for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
        if (it->peer == peer->GetId() && it->id == id) {
          const uint32_t r = service_->DeregisterCallback(it->path, it->callback.get());
          subscriptions_.erase(it);
          out << r;
          return;
        }
      }
      out << OxCommCode::kCallbackNotRegistered;
      return;
    }
    default:
      response.type = static_cast<uint32_t>(OxMessageType::kError);
      out << OxCommCode::kProtocolError;
      return;
  }
}

template <class T>
void OxServiceStub<T>::PeerClosed(OxCommPeer* peer) {
  OxCriticalSectionLock lock(lock_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (it->peer == peer->GetId()) {
      service_->DeregisterCallback(it->path, it->callback.get());
      it = subscriptions_.erase(it);
    } else {
      ++it;
    }
  }
}

template <class T>
void OxServiceStub<T>::DropRemoteCallbacks() {
  OxCriticalSectionLock lock(lock_);
  for (auto& s : subscriptions_) service_->DeregisterCallback(s.path, s.callback.get());
  subscriptions_.clear();
}

template <class T>
uint32_t OxServiceProxy<T>::RegisterCallback(const OxWString& path, OxCallback* callback) {
  if (callback == nullptr) return OxCommCode::kBadArgument;
  if (path == OxConnectionCallbackPath()) {
    {
      OxCriticalSectionLock lock(lock_);
      callbacks_.Add(path, callback);
      ++connectionCallbacks_;
    }
    UpdatePersistence();
    // Already connected: tell this callback too, on the dispatch thread like every other
    // connection event.
    channel_.Post([this, callback] {
      if (!channel_.IsConnected()) return;
      OxData data;
      data.status = 1;
      callbacks_.NotifyOne(OxConnectionCallbackPath(), callback, &data);
    });
    return 0;
  }
  uint32_t id = 0;
  {
    OxCriticalSectionLock lock(lock_);
    callbacks_.Add(path, callback);
    if (subscriptions_.count(path) == 0) {
      id = nextSubscription_++;
      subscriptions_[path] = id;
    }
  }
  UpdatePersistence();
  if (id != 0) Subscribe(id, path);  // a failure is made good on the next connection
  return 0;
}

template <class T>
uint32_t OxServiceProxy<T>::DeregisterCallback(const OxWString& path, OxCallback* callback) {
  uint32_t unsubscribe = 0;
  {
    OxCriticalSectionLock lock(lock_);
    if (!callbacks_.Erase(path, callback)) return OxCommCode::kCallbackNotRegistered;
    if (path == OxConnectionCallbackPath()) {
      --connectionCallbacks_;
    } else if (callbacks_.Count(path) == 0) {
      auto it = subscriptions_.find(path);
      if (it != subscriptions_.end()) {
        unsubscribe = it->second;
        subscriptions_.erase(it);
      }
    }
  }
  // Waited for outside the proxy's lock: the callback, if it is running, may be
  // registering on this proxy right now.
  callbacks_.WaitUntilIdle(callback);
  UpdatePersistence();
  if (unsubscribe != 0 && channel_.IsConnected()) {
    OxCommStream body, reply;
    body << unsubscribe;
    channel_.Call(OxMessageType::kDeregisterCallback, body, reply);
  }
  return 0;
}

template <class T>
void OxServiceProxy<T>::HandleConnected() {
  std::map<OxWString, uint32_t> subscriptions;
  {
    OxCriticalSectionLock lock(lock_);
    subscriptions = subscriptions_;
  }
  for (auto& [path, id] : subscriptions) Subscribe(id, path);
  OxData data;
  data.status = 1;
  callbacks_.Notify(OxConnectionCallbackPath(), &data);
}

template <class T>
void OxServiceProxy<T>::HandleDisconnected() {
  OxData data;
  data.status = 0;
  callbacks_.Notify(OxConnectionCallbackPath(), &data);
}

template <class T>
void OxServiceProxy<T>::HandleNotify(const OxMessage& message) {
  OxCommStream in = message.body;
  uint32_t id = 0;
  OxWString path;
  OxData data;
  try {
    in >> id >> path >> data.changedPath >> data.status;
  } catch (const OxCommException&) {
    return;  // a malformed notification is dropped
  }
  {
    OxCriticalSectionLock lock(lock_);
    auto it = subscriptions_.find(path);
    if (it == subscriptions_.end() || it->second != id) return;
  }
  callbacks_.Notify(path, &data);
}

template <class T>
void OxServiceProxy<T>::HandleMissed() {
  // Changes were lost on the way: every change callback hears that anything under its
  // path may have changed (the changed path is the registered one), so it reads again.
  std::map<OxWString, uint32_t> subscriptions;
  {
    OxCriticalSectionLock lock(lock_);
    subscriptions = subscriptions_;
  }
  for (auto& [path, id] : subscriptions) {
    OxData data;
    data.changedPath = path;
    callbacks_.Notify(path, &data);
  }
}
