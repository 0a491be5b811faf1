/*
 * Runs each accepted send as a Job thread that connects, writes the length and then the content
 * against one deadline, and closes its socket. The lock guards the job list and the closed flag;
 * finished jobs leave the list on the next Send or Running call. CloseAll takes the whole list out
 * under the lock, then stops and joins the jobs without it.
 */
#include "dev/NIM/diagnostics/OxDiagPeerSends.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "dev/NIM/diagnostics/OxDiagProtocol.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"
#include "platform/net/OxSocket.h"

class OxDiagPeerSends::Job : public OxThread {
 public:
  static constexpr size_t kPieceBytes = 256 * 1024;

  Job(uint32_t address, uint16_t port, std::shared_ptr<const std::string> content, int64_t totalMillis)
      : peer_(address, port), content_(std::move(content)), totalMillis_(totalMillis) {
    SetName("OxDiagPeerSend");
  }
  ~Job() override {
    // The thread must have ended before the members go, since Run uses the socket, the flag and
    // the content.
    Stop();
    WaitForThread();
  }
  void Stop() override {
    // Set before the close, so a Run that still gets through its connect ends at the next piece
    // check.
    stop_.Set();
    socket_.Close();
  }
  void Run() override {
    try {
      const int64_t deadline = OxClock::NowMillis() + totalMillis_;
      // The connect has the smaller limit: 3000 ms of a 10000 ms total, but all of a 1000 ms
      // total.
      socket_.Connect(peer_, std::min(totalMillis_, kConnectTimeoutMillis));
      std::string length;
      OxDiagProtocol::PutUInt32(length, static_cast<uint32_t>(content_->size()));
      // In pieces: the kernel may take a whole large buffer in one call while a fast
      // reader keeps up, so the deadline is checked between pieces as well.
      std::string_view parts[] = {length, *content_};
      for (std::string_view part : parts) {
        // Content of 600 KiB goes out as pieces of 256, 256 and 88 KiB; the four length bytes are
        // a piece of their own.
        for (size_t at = 0; at < part.size(); at += kPieceBytes) {
          const int64_t left = deadline - OxClock::NowMillis();
          if (stop_.IsSet() || left <= 0) {
            socket_.Close();
            return;
          }
          // The limit shrinks with the time left, so the pieces share one total instead of each
          // getting a fresh one.
          socket_.SetSendTimeout(left);
          socket_.Write(part.data() + at, std::min(kPieceBytes, part.size() - at));
        }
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
    // Set before CloseAll empties the list, so a Send that gets the lock later cannot add a job
    // nobody stops.
    closed_ = true;
  }
  CloseAll();
}

bool OxDiagPeerSends::Send(uint32_t address, uint16_t port, std::shared_ptr<const std::string> content,
                           int64_t totalMillis) {
  if (!content || content->empty() || port == 0) return false;
  std::lock_guard<std::mutex> g(lock_);
  // Reaping first keeps finished jobs from counting toward kMaxSends.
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
  // Every job is told to stop before the first join, so one slow thread does not delay the closing
  // of the other connections.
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
