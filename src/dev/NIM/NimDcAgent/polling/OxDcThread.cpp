/*
 * Runs the poll loop of one controller: Run builds a session processor, publishes it under
 * processorLock_, then alternates a read-and-commit pass with a sleep until stopping_ is set. Stop
 * and PrintSelf reach the same processor from other threads through that lock. finished_ is posted
 * on the way out, also when no processor could be created.
 */
#include "dev/NIM/NimDcAgent/polling/OxDcThread.h"

#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/diagnostics/OxNimEventLog.h"

// sleeper_ is declared before settings_ and so is built first; it has to read the parameter, not
// the member.
OxDcThread::OxDcThread(const OxDcObject& record, const OxDcAgentSettings& settings, const OxDcPollingParams& params)
    : record_(record),
      sleeper_(static_cast<int64_t>(settings.QueryInterval) * 1000),
      settings_(settings),
      params_(params) {}

OxDcThread::~OxDcThread() {
  Stop();
  WaitForThread();
  std::lock_guard<std::mutex> hold(processorLock_);
  processor_.reset();
}

std::unique_ptr<OxRemoteData> OxDcThread::CreateProcessor() {
  return std::make_unique<OxRemoteData>(record_.GetDomain(), params_);
}

void OxDcThread::Run() {
  OxRemoteData* processor = nullptr;
  try {
    auto created = CreateProcessor();
    created->SetEntryTimeout(settings_.DCTimeout);
    created->Init();
    std::lock_guard<std::mutex> hold(processorLock_);
    processor_ = std::move(created);
    processor = processor_.get();
    // Stop sets the flag before it takes the lock, so a Stop that came too early to find a
    // processor is caught here.
    if (stopping_.load()) processor->Stop();
  } catch (...) {
    OxNimLogEvent(OxNimEvent::kAgentFailure, OxNimEvent::kAgentCategory, __FILE__, __LINE__,
                  "Exception monitoring domain controller: " + OxPollingText::Safe(record_.GetController()));
  }
  // The server name every poll passes on: at most 255 characters, as the system takes.
  const OxWString server = record_.GetController().substr(0, 255);
  const OxWString domain = record_.GetDomain();
  while (processor != nullptr && !stopping_.load()) {
    try {
      // Called without processorLock_, so Stop can reach the processor during a long read. The
      // pointer stays valid because processor_ is reset only in the destructor, after the wait for
      // this thread.
      processor->GetAllUsers(server, domain);
      processor->CommitEntries();
    } catch (...) {
      OxNimLogEvent(OxNimEvent::kAgentFailure, OxNimEvent::kAgentCategory, __FILE__, __LINE__,
                    "Exception monitoring domain controller: " + OxPollingText::Safe(record_.GetController()));
    }
    // Counts passes that threw as well.
    passes_.fetch_add(1);
    if (stopping_.load()) break;
    sleeper_.Sleep();
  }
  finished_.Post();
}

void OxDcThread::Stop() {
  stopping_.store(true);
  sleeper_.Wakeup();
  std::lock_guard<std::mutex> hold(processorLock_);
  if (processor_) processor_->Stop();
}

void OxDcThread::PrintSelf(std::ostream& out, int level) {
  if (level < 3) return;
  out << "\tDC: " << OxPollingText::Safe(record_.GetController()) << "\tDomain: "
      << OxPollingText::Safe(record_.GetDomain()) << "\n";
  std::lock_guard<std::mutex> hold(processorLock_);
  if (processor_) processor_->PrintSelf(out, level);
}
