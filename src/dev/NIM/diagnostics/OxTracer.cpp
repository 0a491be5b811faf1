#include "dev/NIM/diagnostics/OxTracer.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxDiagFiles.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxTraceLoggerBridge.h"
#include "platform/foundation/OxTime.h"

namespace {
constexpr int64_t kStreamWaitMillis = 1000;

std::string FileTimeText() { return OxTimeAndDate::Now().ToLocalString("%Y-%m-%d_%H%M%S"); }

// What the streaming thread reports when a file cannot be opened or written.
const char* StreamStateText(const std::ios& s) {
  if (s.eof()) return "\nEOF encountered";
  if (s.bad()) return "\nFatal I/O Error";
  return "\nNon-Fatal Error";
}
}  // namespace

class OxTracer::StreamWorker : public OxThread {
 public:
  StreamWorker(OxTracer& owner) : owner_(owner) {}
  ~StreamWorker() override {
    Stop();
    WaitForThread();
  }
  void Stop() override {
    stop_.Set();
    owner_.trace_->WakeStreamReader();
  }
  void Run() override {
    std::ofstream raw(OxDiagJoinPath(owner_.streamDirectory_, owner_.rawFileName_), std::ios::app | std::ios::binary);
    std::ofstream text(OxDiagJoinPath(owner_.streamDirectory_, owner_.textFileName_), std::ios::app);
    if (!raw || !text) {
      std::cout << StreamStateText(!raw ? static_cast<std::ios&>(raw) : static_cast<std::ios&>(text))
                << std::flush;
      return;
    }
    OxLineTrace& trace = *owner_.trace_;
    std::string block;
    while (!stop_.IsSet() && trace.IsRunning() && trace.GetMode() == kOxTraceStreaming) {
      if (trace.TakeStreamBlock(block, kStreamWaitMillis) && !Append(raw, text, block)) return;
    }
    while (trace.TakeStreamBlock(block, 0, true)) {
      if (!Append(raw, text, block)) return;
    }
  }

 private:
  bool Append(std::ofstream& raw, std::ofstream& text, const std::string& block) {
    raw.write(block.data(), static_cast<std::streamsize>(block.size()));
    raw.flush();
    if (owner_.decoder_ != nullptr) owner_.decoder_->Decode(block.data(), block.size(), text, 0);
    text.flush();
    if (!raw || !text) {
      std::cout << StreamStateText(!raw ? static_cast<std::ios&>(raw) : static_cast<std::ios&>(text))
                << std::flush;
      return false;
    }
    return true;
  }

  OxTracer& owner_;
  OxStopFlag stop_;
};

OxTracer::OxTracer(const std::string& name, OxLineTrace* trace, OxDecode* decoder)
    : name_(name.substr(0, kMaxName - 1)), trace_(trace), decoder_(decoder) {
  std::string time = FileTimeText();
  rawFileName_ = name_ + "-T" + time + ".wtr";
  textFileName_ = name_ + "-D" + time + ".txt";
  if (trace_ != nullptr) {
    oxlm::diag::OxLogger* logger = trace_->AttachLogger(name_);
    if (logger != nullptr && logger->getName() == name_) {
      std::lock_guard<std::mutex> g(listenLock_);
      followed_ = logger;
      logger->addListener(this);
    }
  }
}

OxTracer::~OxTracer() {
  Detach();
  std::lock_guard<std::mutex> g(useLock_);
  worker_.reset();
}

void OxTracer::Detach() {
  std::lock_guard<std::mutex> g(listenLock_);
  if (followed_ != nullptr) followed_->removeListener(this);
  followed_ = nullptr;
}

const std::string& OxTracer::RawSnapshot() {
  if (trace_ == nullptr) {
    raw_.clear();
    return raw_;
  }
  uint64_t generation = trace_->GetWriteGeneration();
  if (!rawValid_ || generation != rawGeneration_) {
    raw_.resize(trace_->GetUsedSize());
    raw_.resize(trace_->Read(raw_.data(), raw_.size()));
    rawValid_ = true;
    rawGeneration_ = generation;
  }
  return raw_;
}

const std::string& OxTracer::DecodedText(int option) {
  const std::string& raw = RawSnapshot();
  bool current = decodedValid_ && decodedOption_ == option &&
                 (decodedFromFile_ || decodedGeneration_ == rawGeneration_);
  if (!current) {
    KeepDecoded(raw, option, false);
    decodedGeneration_ = rawGeneration_;
  }
  return decoded_;
}

void OxTracer::DecodeRaw(const std::string& raw, int option) { KeepDecoded(raw, option, true); }

void OxTracer::KeepDecoded(const std::string& raw, int option, bool fromFile) {
  std::ostringstream out;
  if (decoder_ != nullptr) decoder_->Decode(raw.data(), raw.size(), out, option);
  decoded_ = out.str();
  decodedValid_ = true;
  decodedFromFile_ = fromFile;
  decodedOption_ = option;
}

void OxTracer::Invalidate() {
  rawValid_ = false;
  decodedValid_ = false;
  decodedFromFile_ = false;
}

void OxTracer::StartStreaming(const std::string& directory) {
  if (trace_ == nullptr || IsStreaming()) return;
  worker_.reset();
  streamDirectory_ = directory;
  worker_ = std::make_unique<StreamWorker>(*this);
  worker_->Start();
}

void OxTracer::SetStreamDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> g(useLock_);
  if (!IsStreaming()) streamDirectory_ = directory;
}

void OxTracer::StopStreaming() { worker_.reset(); }

bool OxTracer::IsStreaming() const { return worker_ != nullptr && worker_->GetRunning(); }

void OxTracer::onLoggerChanged(oxlm::diag::OxLogger& logger) {
  FollowLogger(logger.isEnabled(OxTraceLoggerBridge::kRecordLevel));
}

void OxTracer::FollowLogger(bool on) {
  std::lock_guard<std::mutex> g(useLock_);
  if (removed_ || trace_ == nullptr || on == trace_->IsRunning()) return;
  if (on) {
    trace_->Start();
    if (trace_->GetMode() == kOxTraceStreaming) StartStreaming(streamDirectory_);
  } else {
    trace_->Stop();
    StopStreaming();
  }
}
