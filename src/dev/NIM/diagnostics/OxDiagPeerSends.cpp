#include "dev/NIM/diagnostics/OxDiagPeerSends.h"

#include <algorithm>
#include <exception>

#include "dev/NIM/diagnostics/OxDiagProtocol.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"
#include "platform/net/OxSocket.h"

class OxDiagPeerSends::Job : public OxThread {
 public:
  Job(uint32_t address, uint16_t port, std::shared_ptr<const std::string> content, int64_t totalMillis)
      : peer_(address, port), content_(std::move(content)), totalMillis_(totalMillis) {
    SetName("OxDiagPeerSend");
  }
  ~Job() override {
    Stop();
    WaitForThread();
  }
  void Stop() override {
    stop_.Set();
    socket_.Close();
  }
  void Run() override {
    try {
      const int64_t deadline = OxClock::NowMillis() + totalMillis_;
      socket_.Connect(peer_, std::min(totalMillis_, kConnectTimeoutMillis));
      std::string length;
      OxDiagProtocol::PutUInt32(length, static_cast<uint32_t>(content_->size()));
      for (const std::string* part : {static_cast<const std::string*>(&length), content_.get()}) {
        const int64_t left = deadline - OxClock::NowMillis();
        if (stop_.IsSet() || left <= 0) break;
        socket_.SetSendTimeout(left);
        socket_.Write(part->data(), part->size());
      }
    } catch (const std::exception&) {
      // An unreachable, stalled or closed peer: the message is dropped.
    }
    socket_.Close();
  }

 private:
  OxInetAddress peer_;
  std::shared_ptr<const std::string> content_;
  int64_t totalMillis_;
  OxStopFlag stop_;
  OxTcpSocket socket_;
};

OxDiagPeerSends::OxDiagPeerSends() = default;

OxDiagPeerSends::~OxDiagPeerSends() {
  {
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
  }
  CloseAll();
}

bool OxDiagPeerSends::Send(uint32_t address, uint16_t port, std::shared_ptr<const std::string> content,
                           int64_t totalMillis) {
  if (!content || content->empty() || port == 0) return false;
  std::lock_guard<std::mutex> g(lock_);
  ReapLocked();
  if (closed_ || jobs_.size() >= kMaxSends) return false;
  auto job = std::make_unique<Job>(address, port, std::move(content), std::max<int64_t>(1, totalMillis));
  if (!job->Start()) return false;
  jobs_.push_back(std::move(job));
  return true;
}

void OxDiagPeerSends::CloseAll() {
  std::vector<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> g(lock_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job->Stop();
  jobs.clear();  // joins
}

size_t OxDiagPeerSends::Running() {
  std::lock_guard<std::mutex> g(lock_);
  ReapLocked();
  return jobs_.size();
}

void OxDiagPeerSends::ReapLocked() {
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [](const std::unique_ptr<Job>& job) { return !job->GetRunning(); }),
              jobs_.end());
}
