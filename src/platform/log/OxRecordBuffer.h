#pragma once
// Building blocks shared by the log and event-log sinks.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace oxlm::diag {

// A bounded, thread-safe list of records: the oldest is dropped when full.
template <typename Record>
class OxRecordBuffer {
 public:
  explicit OxRecordBuffer(size_t maxRecords) : max_(maxRecords) {}
  void Add(const Record& r) {
    std::lock_guard<std::mutex> g(mutex_);
    if (max_ == 0) return;
    if (records_.size() >= max_) records_.pop_front();
    records_.push_back(r);
  }
  std::vector<Record> Get() const {
    std::lock_guard<std::mutex> g(mutex_);
    return {records_.begin(), records_.end()};
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  size_t max_;
  std::deque<Record> records_;
};

// A process-wide, replaceable sink. Write calls the current sink under a lock, so
// records never interleave; a null sink means the default one (made on first use).
template <typename Sink>
class OxSinkSlot {
 public:
  explicit OxSinkSlot(std::function<std::shared_ptr<Sink>()> makeDefault) : makeDefault_(std::move(makeDefault)) {}
  void Set(std::shared_ptr<Sink> sink) {
    std::lock_guard<std::mutex> g(swapMutex_);
    sink_ = std::move(sink);
  }
  std::shared_ptr<Sink> Get() {
    std::lock_guard<std::mutex> g(swapMutex_);
    if (!sink_) sink_ = makeDefault_();
    return sink_;
  }
  template <typename Record>
  void Write(const Record& r) {
    std::shared_ptr<Sink> sink = Get();
    std::lock_guard<std::mutex> g(writeMutex_);
    sink->Write(r);
  }

 private:
  std::function<std::shared_ptr<Sink>()> makeDefault_;
  std::mutex swapMutex_;
  std::mutex writeMutex_;
  std::shared_ptr<Sink> sink_;
};

// Installs a sink for a scope and puts the previous one back afterwards.
template <typename Capturing, typename SinkBase>
class OxSinkScope {
 public:
  OxSinkScope(std::shared_ptr<SinkBase> (*get)(), void (*set)(std::shared_ptr<SinkBase>))
      : sink_(std::make_shared<Capturing>()), previous_(get()), set_(set) {
    set_(sink_);
  }
  ~OxSinkScope() { set_(previous_); }
  OxSinkScope(const OxSinkScope&) = delete;
  OxSinkScope& operator=(const OxSinkScope&) = delete;
  Capturing& Sink() { return *sink_; }

 private:
  std::shared_ptr<Capturing> sink_;
  std::shared_ptr<SinkBase> previous_;
  void (*set_)(std::shared_ptr<SinkBase>);
};

}  // namespace oxlm::diag
