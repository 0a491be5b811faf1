/*
 * Exercises the proxy registry, the factory template with its shared local service, the callback
 * table and the adapters that turn notifications into member calls. The tests go through the one
 * process-wide registry, so a factory has to be out of it before the object dies; bare factories
 * are deregistered explicitly, while declaring an OxProxyFactoryImpl is enough to have it found.
 * Interfaces with service names of their own keep the test factories apart. The number given to
 * GetProxy selects the place: 1 demands a local service, 0 accepts any.
 */
#include "platform/comm/OxService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/comm/OxCommTestService.h"
#include "platform/comm/OxServiceInterfaces.h"

namespace {

// A factory that answers with a fixed code.
class FailingFactory : public OxProxyFactory {
 public:
  explicit FailingFactory(uint32_t code) : code_(code) {}
  // Leaves the proxy reference untouched, so the code is the only thing the registry can act on.
  uint32_t CreateProxy(int, OxProxyBase*&) override { return code_; }

 private:
  uint32_t code_;
};

// Inherits the echo operations but hides the service name, which gives these tests a registry
// entry that nothing else fills.
class OxUnregisteredBase : public OxEchoBase {
 public:
  static const char* GetServiceName() { return "OxNobodyRegisteredThis"; }
};

TEST(OxProxyFactories, CodesBecomeExceptionsWithTheirMessages) {
  struct Case {
    uint32_t code;
    const char* message;
  };
  // Two codes have a text of their own and any other gets the general one. The code itself is kept
  // either way: 7 gives "Unknown error creating proxy" with GetCode() still 7.
  const Case cases[] = {
      {OxCommCode::kNoFactory, "No Factory found for the specified Service"},
      {OxCommCode::kFactoryFailed, "Factory could not create proxy"},
      {0x30970999u, "Unknown error creating proxy"},
      {7u, "Unknown error creating proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FailingFactory factory(c.code);
    OxProxyFactories::Instance().RegisterFactory(OxUnregisteredBase::GetServiceName(), &factory);
    try {
      OxProxyFactories::Instance().GetProxy<OxUnregisteredBase>(0);
      // Reached only when GetProxy returns instead of throwing.
      ADD_FAILURE() << "no exception";
    } catch (const OxCommException& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.GetCode(), c.code);
    }
    // The registry was given a pointer to a local of this loop pass, so it must let go before the
    // pass ends. It also leaves the name free for the next case and for the check without a
    // factory.
    OxProxyFactories::Instance().DeRegisterFactory(OxUnregisteredBase::GetServiceName(), &factory);
  }
  // Without any factory.
  try {
    OxProxyFactories::Instance().GetProxy<OxUnregisteredBase>(0);
    ADD_FAILURE() << "no exception";
  } catch (const OxCommException& e) {
    EXPECT_EQ(e.GetCode(), OxCommCode::kNoFactory);
    EXPECT_STREQ(e.what(), "No Factory found for the specified Service");
  }
}

// A factory that holds its caller inside CreateProxy until released.
class SlowFactory : public OxProxyFactory {
 public:
  uint32_t CreateProxy(int, OxProxyBase*&) override {
    // Posted before the wait, so the test knows that a creation is inside. The 30-second limits
    // keep a broken run from hanging for good.
    entered.Post();
    release.Wait(30'000);
    return alive ? 7u : 8u;  // reads the object: freed memory shows under ASan
  }
  OxEvent entered, release;
  bool alive = true;
};

TEST(OxProxyFactories, DeRegisterFactoryWaitsForACreationInProgress) {
  auto factory = std::make_unique<SlowFactory>();
  OxProxyFactories::Instance().RegisterFactory(OxUnregisteredBase::GetServiceName(), factory.get());
  auto creation = std::async(std::launch::async, [] {
    OxProxyBase* proxy = nullptr;
    return OxProxyFactories::Instance().CreateProxy(OxUnregisteredBase::GetServiceName(), 0, proxy);
  });
  // Deregistration may start only after this point; earlier it could find no creation in progress
  // and return at once, proving nothing.
  ASSERT_TRUE(factory->entered.Wait(30'000));
  auto deregistration = std::async(std::launch::async, [&] {
    OxProxyFactories::Instance().DeRegisterFactory(OxUnregisteredBase::GetServiceName(), factory.get());
    factory->alive = false;
    factory.reset();  // what an owner does once deregistration returned
  });
  // A timeout is the wanted outcome: 300 ms later the deregistration is still blocked by the
  // creation.
  EXPECT_EQ(deregistration.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "deregistered while the factory was in use";
  // The creation is still in the factory; the registry no longer offers it to others.
  OxProxyBase* other = nullptr;
  EXPECT_EQ(OxProxyFactories::Instance().CreateProxy(OxUnregisteredBase::GetServiceName(), 0, other),
            OxCommCode::kNoFactory);
  if (factory) factory->release.Post();
  // 7 and not 8 shows that the flag was still true when the creation read it, so the owner's
  // cleanup came later.
  EXPECT_EQ(creation.get(), 7u);
  deregistration.get();
}

// Deregistering itself during a creation must not wait for itself.
class SelfRemovingFactory : public OxProxyFactory {
 public:
  // Runs on the very thread whose creation is in progress, so a wait for that creation would never
  // end.
  uint32_t CreateProxy(int, OxProxyBase*&) override {
    OxProxyFactories::Instance().DeRegisterFactory(OxUnregisteredBase::GetServiceName(), this);
    return 9u;
  }
};

TEST(OxProxyFactories, AFactoryMayDeregisterItselfWhileCreating) {
  SelfRemovingFactory factory;
  OxProxyFactories::Instance().RegisterFactory(OxUnregisteredBase::GetServiceName(), &factory);
  OxProxyBase* proxy = nullptr;
  // The 9 still reaches the caller although the entry vanished during the call; the second call
  // then finds no factory.
  EXPECT_EQ(OxProxyFactories::Instance().CreateProxy(OxUnregisteredBase::GetServiceName(), 0, proxy), 9u);
  EXPECT_EQ(OxProxyFactories::Instance().CreateProxy(OxUnregisteredBase::GetServiceName(), 0, proxy),
            OxCommCode::kNoFactory);
}

TEST(OxProxyFactories, DeploymentServicesHaveRemoteFactories) {
  auto policy = OxProxyFactories::Instance().GetProxy<OxPolicyServiceBase>(0);
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->IsLocal());
  EXPECT_EQ(policy->GetName(), "OxPolicyService");
  // There is no local implementation in this process.
  EXPECT_THROW(OxProxyFactories::Instance().GetProxy<OxLumoConfigBase>(1), OxCommException);
}

TEST(OxProxyFactoryImpl, LocalProxiesShareOneServiceAndRemoteOnesGoThroughTheFramework) {
  // The arguments are the interface, the local service class and the remote proxy class.
  OxProxyFactoryImpl<OxEchoBase, OxEchoService, OxEchoProxy> factory;
  {
    auto first = OxProxyFactories::Instance().GetProxy<OxEchoBase>(1);
    auto second = OxProxyFactories::Instance().GetProxy<OxEchoBase>(1);
    // Equal pointers mean that both proxies lead to the same service object, not to two copies.
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_TRUE(first->IsLocal());
    EXPECT_EQ(OxEchoService::instances, 1);
    // Gives up one of two uses. The service goes away with the last one, when second leaves this
    // block.
    first.Release();
    EXPECT_EQ(OxEchoService::instances, 1);  // the second still holds it
    OxWString out;
    EXPECT_EQ(second->Echo(u"a", out), 0u);
    EXPECT_EQ(out, u"echo:a");
  }
  EXPECT_EQ(OxEchoService::instances, 0);
  // Not registered with a framework here: "any" gives a remote proxy.
  auto any = OxProxyFactories::Instance().GetProxy<OxEchoBase>(0);
  EXPECT_FALSE(any->IsLocal());
}

// Services whose construction goes wrong, each behind an interface of its own.
class OxRecursiveBase : public OxEchoBase {
 public:
  static const char* GetServiceName() { return "OxRecursiveEcho"; }
};
class OxThrowingBase : public OxEchoBase {
 public:
  static const char* GetServiceName() { return "OxThrowingEcho"; }
};

// Supplies the operations for whichever interface is given, so the services below differ only in
// their constructors. Echo returns its input without a prefix.
template <class Base>
class SmallEcho : public OxServiceImpl<Base> {
 public:
  uint32_t GetVersion(int& version) override {
    version = 1;
    return 0;
  }
  uint32_t Echo(const OxWString& in, OxWString& out) override {
    out = in;
    return 0;
  }
};

// Asks for a local proxy of itself while it is being built.
class RecursiveService : public SmallEcho<OxRecursiveBase> {
 public:
  // The exception has to be caught here: if it left the constructor, the outer creation would fail
  // as well. Its text is kept in a static because the test has no object to ask yet.
  RecursiveService() {
    try {
      OxProxyFactories::Instance().GetProxy<OxRecursiveBase>(1);
    } catch (const OxException& e) {
      inner = e.what();
    }
  }
  static inline std::string inner;
};

class ThrowingService : public SmallEcho<OxThrowingBase> {
 public:
  ThrowingService() {
    // Throws before the count goes up. C++ runs no destructor for an object whose constructor
    // threw, so the count stays balanced.
    if (fail) throw OxException("cannot start", 0x4711);
    ++instances;
  }
  ~ThrowingService() override { --instances; }
  static inline bool fail = true;
  static inline int instances = 0;
};

// Fills the factory's remote proxy parameter; the tests using it ask for local proxies only.
template <class Base>
class SmallEchoProxy : public OxServiceProxy<Base> {
 public:
  uint32_t Echo(const OxWString&, OxWString&) override { return OxCommCode::kNotAvailableOnProxy; }
};

TEST(OxLocalProxy, AServiceThatAsksForItselfWhileBeingBuiltIsToldSoAndStillBuilt) {
  OxProxyFactoryImpl<OxRecursiveBase, RecursiveService, SmallEchoProxy<OxRecursiveBase>> factory;
  // The text is static and would otherwise survive from an earlier run of the test in the same
  // process.
  RecursiveService::inner.clear();
  auto proxy = OxProxyFactories::Instance().GetProxy<OxRecursiveBase>(1);
  EXPECT_EQ(RecursiveService::inner, "LocalProxy Error - recursive calls");
  ASSERT_TRUE(proxy);
  OxWString out;
  EXPECT_EQ(proxy->Echo(u"x", out), 0u);
  // Later proxies share the one service that was built.
  auto second = OxProxyFactories::Instance().GetProxy<OxRecursiveBase>(1);
  EXPECT_EQ(second.Get(), proxy.Get());
}

TEST(OxLocalProxy, AServiceConstructorThatThrowsLeavesNoHalfProxyBehind) {
  OxProxyFactoryImpl<OxThrowingBase, ThrowingService, SmallEchoProxy<OxThrowingBase>> factory;
  ThrowingService::fail = true;
  try {
    OxProxyFactories::Instance().GetProxy<OxThrowingBase>(1);
    ADD_FAILURE() << "no exception";
  } catch (const OxException& e) {
    // The service's own exception arrives with its own code, not replaced by the registry's code
    // for a failed factory.
    EXPECT_EQ(e.GetCode(), 0x4711u);
  }
  // The failed attempt left no use behind: the next one builds the service afresh.
  ThrowingService::fail = false;
  {
    auto proxy = OxProxyFactories::Instance().GetProxy<OxThrowingBase>(1);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(ThrowingService::instances, 1);
  }
  // Leaving the block dropped the only use, which destroyed the service. A use left over from the
  // failed attempt would have kept it alive.
  EXPECT_EQ(ThrowingService::instances, 0);
}

class Counter : public OxCallback {
 public:
  void Notify(const OxWString&, OxData*) override { ++calls; }
  int calls = 0;
};

TEST(OxServiceImpl, CallbackTableRules) {
  OxEchoService service;
  Counter a, b;
  EXPECT_EQ(service.RegisterCallback(u"/P/", &a), 0u);
  EXPECT_EQ(service.RegisterCallback(u"/P/", &a), 0u);  // duplicates allowed
  EXPECT_EQ(service.RegisterCallback(u"/Q/", &b), 0u);
  service.Announce(u"/P/", u"/P/x");
  // Registered twice, called twice for one announcement.
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(b.calls, 0);  // only exactly that path
  // Path and callback must both match: b is registered, but under /Q/.
  EXPECT_EQ(service.DeregisterCallback(u"/P/", &b), OxCommCode::kCallbackNotRegistered);
  // Takes away one of the two registrations, so the next announcement adds one call and the total
  // becomes 3.
  EXPECT_EQ(service.DeregisterCallback(u"/P/", &a), 0u);
  service.Announce(u"/P/", u"/P/x");
  EXPECT_EQ(a.calls, 3);
  int version = 0;
  EXPECT_EQ(service.GetVersion(version), 0u);
  EXPECT_TRUE(service.IsLocal());
}

// OxMethodCallback forwards to a member with the callback as argument.
class Owner {
 public:
  void Changed(OxCallback* cb) {
    ++changes;
    // The adapter passes itself as the argument, which is what makes this downcast valid. Its data
    // belongs to the notification being delivered.
    last = static_cast<OxMethodCallback<Owner>*>(cb)->GetData()->changedPath;
  }
  void Connection(int32_t status) { lastStatus = status; }
  int changes = 0;
  OxWString last;
  // Starts at a value the test never sends, so a call that did not arrive shows up.
  int32_t lastStatus = -1;
};

TEST(OxMethodCallback, TurnsNotificationsIntoMemberCalls) {
  Owner owner;
  OxMethodCallback<Owner> change(&owner, &Owner::Changed);
  OxMethodConnectionCallback<Owner> connection(&owner, &Owner::Connection);
  OxData data;
  data.changedPath = u"/X/Y";
  // The member must see /X/Y from the data, not the /X/ passed as the path.
  change.Notify(u"/X/", &data);
  EXPECT_EQ(owner.changes, 1);
  EXPECT_EQ(owner.last, u"/X/Y");
  data.status = 1;
  // Here the member receives just the status number taken from the data.
  connection.Notify(u"Connection", &data);
  EXPECT_EQ(owner.lastStatus, 1);
}

}  // namespace
