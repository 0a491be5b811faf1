/*
 * Runs a runnable on its own OS thread and tracks it in a group from Start until Run has ended.
 * Start registers the object and launches Body, which runs the target, contains its exceptions,
 * leaves the group and then either deletes the object or signals completion. WaitForThread waits
 * for that signal when given a limit, then joins.
 */
#include "platform/foundation/OxThread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "platform/foundation/OxClock.h"

OxThread::OxThread(OxRunnable* runnable, OxThreadGroup* group)
    : runnable_(runnable), group_(group ? group : &OxThreadGroup::GetDefaultThreadGroup()) {}

OxThread::~OxThread() {
  // A self-destroying thread deletes itself on its own thread after Run; joining
  // there would deadlock, so only detach in that case.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool OxThread::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return false;
  // Set before the thread exists; setting it afterwards could overwrite the false that a quickly
  // finishing Body has stored.
  running_ = true;
  group_->Add(this);
  std::lock_guard<std::mutex> assigning(startMutex_);
  try {
    thread_ = std::thread([this] { Body(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread start failed: %s\n", e.what());
    running_ = false;
    group_->Remove(this);
    // Cleared last, after the other steps are undone, so a later Start can try again from a
    // consistent state.
    started_ = false;
    return false;
  }
  return true;
}

void OxThread::Body() {
  { std::lock_guard<std::mutex> assigned(startMutex_); }
  OxRunnable* target = runnable_ ? runnable_ : this;
  try {
    target->Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread '%s' ended by exception: %s\n", name_.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%s' ended by unknown exception\n", name_.c_str());
  }
  group_->Remove(this);
  bool destroy = destroySelf_;
  if (destroy) {
    running_ = false;
    delete this;
    return;
  }
  {
    // Changing the flag under the mutex keeps a waiter from missing the notification between
    // testing its condition and going to sleep.
    std::lock_guard<std::mutex> g(doneMutex_);
    running_ = false;
  }
  doneCv_.notify_all();
}

bool OxThread::WaitForThread(int64_t timeoutMillis) {
  if (!started_) return true;
  // A thread cannot join itself, so a call from inside Run reports "still running" instead.
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  if (timeoutMillis >= 0) {
    // The time-out is real time: it bounds how long an owner waits for a thread that
    // does not stop, whatever the test clock does.
    std::unique_lock<std::mutex> lock(doneMutex_);
    if (!doneCv_.wait_for(lock, std::chrono::milliseconds(timeoutMillis), [this] { return !running_.load(); })) {
      return false;
    }
  }
  // Lets several callers wait at once: the first joins, and the others then find the thread no
  // longer joinable.
  std::lock_guard<std::mutex> g(joinMutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

void OxThread::Sleep(int64_t millis) {
  OxSleep sleeper;
  sleeper.Sleep(millis);
}

void OxThread::YieldThread() { std::this_thread::yield(); }

uint64_t OxThread::ThisThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// ---- OxThreadGroup

OxThreadGroup& OxThreadGroup::GetDefaultThreadGroup() {
  static OxThreadGroup* group = new OxThreadGroup("default");  // outlives every thread
  return *group;
}

size_t OxThreadGroup::GetRunningCount() {
  std::lock_guard<std::mutex> g(mutex_);
  return threads_.size();
}

void OxThreadGroup::Add(OxThread* t) {
  std::lock_guard<std::mutex> g(mutex_);
  threads_.insert(t);
}

void OxThreadGroup::Remove(OxThread* t) {
  std::lock_guard<std::mutex> g(mutex_);
  threads_.erase(t);
}
