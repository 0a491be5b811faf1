#pragma once
// The use protocol of everything the registry publishes (tracers and self-description
// holders): a request that found an item in the registry uses it only while holding
// a Use, and unregistration withdraws the item, which waits for that Use to end.
//
//   OxDiagPublished::Use use(*tracer);
//   if (!use) return UnknownName();   // withdrawn after the look-up: leave it alone
//   ... work with the tracer ...
//
// Thread-safe. Never hold a Use while waiting for a peer or calling out to code that
// may unregister.
#include <mutex>

class OxDiagPublished {
 public:
  // Holds the item's use lock for its lifetime; false when the item was withdrawn.
  class Use {
   public:
    explicit Use(OxDiagPublished& item) : lock_(item.useLock_), valid_(!item.withdrawn_) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return valid_; }

   private:
    std::unique_lock<std::mutex> lock_;
    bool valid_;
  };

  // Waits until no request uses the item, runs OnWithdrawn under the use lock (the first
  // time only) and marks the item withdrawn: no later Use is valid. Idempotent.
  void Withdraw() {
    std::lock_guard<std::mutex> g(useLock_);
    if (withdrawn_) return;
    OnWithdrawn();
    withdrawn_ = true;
  }

 protected:
  OxDiagPublished() = default;
  virtual ~OxDiagPublished() = default;
  OxDiagPublished(const OxDiagPublished&) = delete;
  OxDiagPublished& operator=(const OxDiagPublished&) = delete;
  // What the item must end while nothing uses it (a streaming thread, say).
  virtual void OnWithdrawn() {}

 private:
  std::mutex useLock_;
  bool withdrawn_ = false;
};
