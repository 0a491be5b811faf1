/*
 * Serves one trace in two ways: snapshots on request and continuous saving by a background thread.
 * RawSnapshot copies the trace when its write generation has moved, and DecodedText and
 * WriteDecoded work from that copy unless text decoded from a file stands in for it. StreamWorker
 * moves blocks from the trace into a raw and a text file until it is stopped or the trace stops or
 * leaves streaming mode. Logger notifications reach the same start and stop calls through
 * FollowLogger.
 */
#include "dev/NIM/diagnostics/OxTracer.h"

#include <iostream>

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

// Serves one streaming session. The thread reads the owner's directory, file names, trace and
// decoder without a lock, so they must not change while it runs; this is why SetStreamDirectory
// does nothing during streaming.
class OxTracer::StreamWorker : public OxThread {
 public:
  // Drops from now on are noted in the text file.
  explicit StreamWorker(OxTracer& owner) : owner_(owner), dropped_(owner.trace_->GetDroppedRecords()) {}
  // The thread is joined here because Run uses stop_ and dropped_, which are gone by the time the
  // base destructor runs.
  ~StreamWorker() override {
    Stop();
    WaitForThread();
  }
  void Stop() override {
    // The flag is set before the wake-up; in the other order the reader could wake, find the flag
    // clear and wait again.
    stop_.Set();
    owner_.trace_->WakeStreamReader();
  }
  void Run() override {
    OxDiagFileOut raw(owner_.streamDirectory_, owner_.rawFileName_, OxConfinedFile::Mode::kAppend);
    OxDiagFileOut text(owner_.streamDirectory_, owner_.textFileName_, OxConfinedFile::Mode::kAppend);
    if (!raw || !text) {
      Report(!raw ? raw : text);
      return;
    }
    OxLineTrace& trace = *owner_.trace_;
    std::string block;
    while (!stop_.IsSet() && trace.IsRunning() && trace.GetMode() == kOxTraceStreaming) {
      // When no block is taken, the loop just tests its conditions again; only a failed write ends
      // the thread from here.
      if (trace.TakeStreamBlock(block, kStreamWaitMillis) && !Append(raw, text, block)) return;
    }
    // What was handed over and what the current buffer holds; records written after
    // that stay in the trace.
    for (int i = 0; i < kFinalBlocks && trace.TakeStreamBlock(block, 0, true); ++i) {
      if (!Append(raw, text, block)) return;
    }
    if (!raw.Finish() || !text.Finish()) Report(!raw ? raw : text);
  }

 private:
  static void Report(const std::ios& stream) { std::cout << StreamStateText(stream) << std::flush; }

  bool Append(OxDiagFileOut& raw, OxDiagFileOut& text, const std::string& block) {
    uint64_t dropped = owner_.trace_->GetDroppedRecords();
    // The trace's counter is a running total, so the difference is noted: 5 at the last check and
    // 8 now gives 3 records. The note goes into the text file only, which keeps the raw file to
    // pure trace data.
    if (dropped != dropped_) {
      text << "\n[" << (dropped - dropped_) << " records dropped: the trace was written faster than it was saved]\n";
      dropped_ = dropped;
    }
    raw.write(block.data(), static_cast<std::streamsize>(block.size()));
    // Flushing each block brings a write error into the stream state before it is tested below.
    raw.flush();
    if (owner_.decoder_ != nullptr) owner_.decoder_->Decode(block.data(), block.size(), text, 0);
    text.flush();
    if (!raw || !text) {
      Report(!raw ? raw : text);
      return false;
    }
    return true;
  }

  OxTracer& owner_;
  OxStopFlag stop_;
  uint64_t dropped_;
};

OxTracer::OxTracer(const std::string& name, OxLineTrace* trace, OxDecode* decoder)
    : name_(name.substr(0, kMaxName - 1)), trace_(trace), decoder_(decoder) {
  std::string time = FileTimeText();
  rawFileName_ = OxDiagFiles::FileNameFor(name_, "-T" + time + ".wtr");
  textFileName_ = OxDiagFiles::FileNameFor(name_, "-D" + time + ".txt");
  if (trace_ != nullptr) {
    oxlm::diag::OxLogger* logger = trace_->AttachLogger(name_);
    // The trace may return a logger of another name; that one is not followed, so its level does
    // not start or stop this trace.
    if (logger != nullptr && logger->getName() == name_) {
      std::lock_guard<std::mutex> g(listenLock_);
      followed_ = logger;
      logger->addListener(this);
    }
  }
}

// Both steps run here because OnWithdrawn is virtual: once this destructor has finished, the
// override that stops streaming can no longer be reached.
OxTracer::~OxTracer() {
  Detach();
  Withdraw();
}

void OxTracer::Detach() {
  std::lock_guard<std::mutex> g(listenLock_);
  if (followed_ != nullptr) followed_->removeListener(this);
  followed_ = nullptr;
}

OxTracer::Text OxTracer::RawSnapshot() {
  static const Text kEmpty = std::make_shared<const std::string>();
  if (trace_ == nullptr) return kEmpty;
  // The generation is read before the copy. A record written in between leaves the older number
  // stored, so the next call copies again instead of missing it.
  uint64_t generation = trace_->GetWriteGeneration();
  if (!raw_ || generation != rawGeneration_) {
    auto raw = std::make_shared<std::string>(trace_->GetUsedSize(), '\0');
    // Read may deliver less than the size measured before, and the resize drops the unused zero
    // bytes.
    raw->resize(trace_->Read(raw->data(), raw->size()));
    raw_ = std::move(raw);
    rawGeneration_ = generation;
  }
  return raw_;
}

OxTracer::Text OxTracer::DecodedText(int option, size_t limit) {
  Text raw = RawSnapshot();
  // Text from a file stays current for its option whatever the limit or generation; text from the
  // trace needs all three to match. Asking for option 2 after a file was decoded with option 1
  // replaces the file's text with the trace's own.
  bool current = decoded_ && decodedOption_ == option &&
                 (decodedFromFile_ || (decodedGeneration_ == rawGeneration_ && decodedLimit_ == limit));
  if (!current) {
    bool cut = false;
    std::string text;
    if (decoder_ != nullptr) text = OxDecodeToBoundedString(*decoder_, raw->data(), raw->size(), option, limit, cut);
    if (cut) text += kCutNotice;
    decoded_ = std::make_shared<const std::string>(std::move(text));
    decodedFromFile_ = false;
    decodedOption_ = option;
    decodedLimit_ = limit;
    decodedGeneration_ = rawGeneration_;
  }
  return decoded_;
}

bool OxTracer::WriteDecoded(const std::string& directory, const std::string& path, int option) {
  // Text kept from a file is complete, since DecodeRaw keeps nothing that was cut, so it can be
  // written as it is. Otherwise the snapshot is decoded straight into the file.
  if (decoded_ && decodedFromFile_ && decodedOption_ == option) {
    return OxDiagFiles::WriteInside(directory, path, *decoded_);
  }
  Text raw = RawSnapshot();
  OxDiagFileOut out(directory, path, OxConfinedFile::Mode::kReplace);
  if (!out) return false;
  if (decoder_ != nullptr) decoder_->Decode(raw->data(), raw->size(), out, option);
  return out.Finish();
}

bool OxTracer::DecodeRaw(const std::string& raw, int option, size_t limit) {
  // The old snapshots go first, so a failed decode cannot leave earlier text to be served in its
  // place.
  Invalidate();
  if (decoder_ == nullptr) return true;
  bool cut = false;
  std::string text = OxDecodeToBoundedString(*decoder_, raw.data(), raw.size(), option, limit, cut);
  if (cut) return false;
  decoded_ = std::make_shared<const std::string>(std::move(text));
  decodedFromFile_ = true;
  decodedOption_ = option;
  return true;
}

void OxTracer::Invalidate() {
  raw_.reset();
  decoded_.reset();
  decodedFromFile_ = false;
}

void OxTracer::StartStreaming(const std::string& directory) {
  if (trace_ == nullptr || IsStreaming()) return;
  // A worker whose thread ended by itself is still held. Destroying it joins that thread before
  // the directory it reads is changed.
  worker_.reset();
  streamDirectory_ = directory;
  worker_ = std::make_unique<StreamWorker>(*this);
  worker_->Start();
}

void OxTracer::SetStreamDirectory(const std::string& directory) {
  Use use(*this);
  if (use && !IsStreaming()) streamDirectory_ = directory;
}

void OxTracer::StopStreaming() { worker_.reset(); }

bool OxTracer::IsStreaming() const { return worker_ != nullptr && worker_->GetRunning(); }

void OxTracer::onLoggerChanged(oxlm::diag::OxLogger& logger) {
  FollowLogger(logger.isEnabled(OxTraceLoggerBridge::kRecordLevel));
}

void OxTracer::FollowLogger(bool on) {
  Use use(*this);
  // Nothing happens once the tracer is withdrawn or when the trace is already in the wanted state,
  // so repeated notifications do not restart it.
  if (!use || trace_ == nullptr || on == trace_->IsRunning()) return;
  if (on) {
    trace_->Start();
    if (trace_->GetMode() == kOxTraceStreaming) StartStreaming(streamDirectory_);
  } else {
    // Stopping the trace first ends the worker's main loop; destroying the worker then waits while
    // it saves the final blocks.
    trace_->Stop();
    StopStreaming();
  }
}
