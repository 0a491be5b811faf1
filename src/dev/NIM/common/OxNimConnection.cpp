/*
 * Serves the server end of a link that keeps a client up to date with the address and user entries
 * of a map. A connection joins the map's callbacks in its constructor, so changes made during the
 * hand-shake and snapshot transfer queue up and follow the snapshot. Run() then loops, sending
 * queued changes until a stop or a broken link. Threads that change the map queue records under
 * connectionLock_ and wake that loop, which writes to the socket outside the lock. The basic
 * variant streams additions and removals; the DC agent variant sends additions, lets a removal
 * cancel a queued one, and hands polling requests to the poller.
 */
#include "dev/NIM/common/OxNimConnection.h"

#include <string>
#include <vector>

#include "dev/NIM/common/OxNimDeadlineWatch.h"
#include "dev/NIM/common/OxNimLinkProtocol.h"
#include "dev/NIM/common/OxNimSnapshotPool.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/net/OxInetAddress.h"

using oxlm::diag::kLevelError;
using oxlm::diag::kLevelInformation;

namespace {

// The entry constructor takes the timeout before the timestamp, the reverse of the parameter order
// here. Both are int32_t, so swapping them would still compile.
OxNimUserEntry EntryWith(const OxNimUserEntry& entry, int32_t type, int32_t timestamp, int32_t timeout) {
  return OxNimUserEntry(entry.user, static_cast<OxNimAgentType>(type), timeout, timestamp);
}

}  // namespace

// ---- OxNimConnection

OxNimConnection::OxNimConnection(std::unique_ptr<OxTcpSocket> socket, OxNimUserMap* map,
                                 const OxPELLETPassword& password, OxNimPoller* poller)
    : OxTcpConnection(std::move(socket)),
      map_(map),
      password_(password),
      poller_(poller),
      socketStream_(*socket_),
      logger_(oxlm::diag::OxLogger::GetLogger(kLoggerName)) {}

// Both calls are repeats when a derived destructor has already run, and registered_ turns the
// second unregistration into a no-op.
OxNimConnection::~OxNimConnection() {
  LeaveDeadlineWatch();
  UnregisterFromMap();
}

// Starts the hand-shake deadline at once, so it belongs before Run(). The pointer is kept and used
// again in the destructors, so the watch must outlive the connection.
void OxNimConnection::SetDeadlineWatch(OxNimDeadlineWatch* watch) {
  deadlineWatch_ = watch;
  if (watch != nullptr) watch->Watch(this, OxNimDeadlineWatch::Step::HandShake);
}

// Runs after the hand-shake, after the transfer and again on destruction, so Done() has to accept
// a connection that it no longer watches.
void OxNimConnection::LeaveDeadlineWatch() {
  if (deadlineWatch_ != nullptr) deadlineWatch_->Done(this);
}

// The atomic exchange lets one caller through, so the callback is added once. With no map the flag
// stays clear, and unregistering does nothing either.
void OxNimConnection::RegisterWithMap() {
  if (map_ != nullptr && !registered_.exchange(true)) {
    map_->AddCallback(this);
    // Read after joining: every later change reaches this connection as a record.
    registeredSequence_ = map_->GetChangeSequence();
  }
}

void OxNimConnection::UnregisterFromMap() {
  if (map_ != nullptr && registered_.exchange(false)) map_->RemoveCallback(this);
}

void OxNimConnection::Stop() {
  // Set before the wake-up below, so that a transfer waiting in the pool's Acquire(), which is
  // given this flag, finds it set when it wakes.
  stopped_ = true;
  OxTcpConnection::Stop();
  if (snapshotPool_ != nullptr) snapshotPool_->WakeAll();
}

// Ends the connection while it is in SendAllUserData(). Unlike Stop(), it does not call back into
// the snapshot pool.
void OxNimConnection::EvictFromTransfer() {
  OX_LOG(logger_, kLevelInformation,
         "Transfer held its snapshot too long while others waited, closing connection to "
             << GetPeerAddress().ToString());
  stopped_ = true;
  OxTcpConnection::Stop();
}

void OxNimConnection::CloseSocket() {
  if (socket_ && socket_->IsOpen()) socket_->Close();
}

// Called with connectionLock_ held, which protects overflowed_. Later records also run into the
// full queue, but the flag keeps the log line and the close to one occurrence.
void OxNimConnection::GiveUpOnSlowClient() {
  if (!overflowed_) {
    overflowed_ = true;
    OX_LOG(logger_, kLevelError, "Client does not read its records, closing connection to " << GetPeerAddress().ToString());
    CloseSocket();
  }
}

void OxNimConnection::AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type,
                                int32_t timestamp, int32_t timeout) {
  OxCriticalSectionLock hold(connectionLock_);
  // Changes that arrive before the snapshot has gone out count towards this limit too. With a
  // limit of 3, the fourth unsent record closes the connection instead of being queued.
  if (pendingRecords_ >= maxPendingRecords_) return GiveUpOnSlowClient();
  // A record that was not written is not counted, so pendingRecords_ matches what the stream
  // holds.
  if (OxNimLink::WriteAddRecord(recordStream_, address.GetIpAddress(), EntryWith(entry, type, timestamp, timeout))) {
    ++pendingRecords_;
  }
}

void OxNimConnection::RemoveRecord(const OxInetAddress& address, int32_t type) {
  OxCriticalSectionLock hold(connectionLock_);
  if (pendingRecords_ >= maxPendingRecords_) return GiveUpOnSlowClient();
  OxNimLink::WriteRemoveRecord(recordStream_, address.GetIpAddress(), static_cast<uint16_t>(type));
  ++pendingRecords_;
}

void OxNimConnection::SendPendingRecords() {
  std::string bytes;
  {
    OxCriticalSectionLock hold(connectionLock_);
    // The flush moves what the stream still holds into recordBuffer_, so it must come before
    // GetData(). Copying, resetting and zeroing the count under one lock means that a record added
    // meanwhile lands wholly in this batch or wholly in the next.
    recordStream_.Flush();
    bytes = recordBuffer_.GetData();
    recordBuffer_.Reset();
    pendingRecords_ = 0;
  }
  // Written outside the lock: a client that does not read blocks only this thread,
  // never the threads that change the map.
  if (!bytes.empty()) {
    socketStream_.WriteBytes(bytes);
    socketStream_.Flush();
  }
}

// Order on the wire: the client's version, our acceptance, the polling status, then the password
// exchange. A wrong version gets no reply; the caller closes the socket.
bool OxNimConnection::DoHandShake() {
  // However the hand-shake ends (answer, refusal, broken read), its deadline no
  // longer applies.
  struct LeaveWatch {
    OxNimConnection* connection;
    ~LeaveWatch() { connection->LeaveDeadlineWatch(); }
  } leave{this};
  const std::string version = socketStream_.ReadBytes(OxNimLink::kVersion.size());
  if (version != OxNimLink::kVersion) {
    OX_LOG(logger_, kLevelError, "Invalid version " << version << ", expecting " << OxNimLink::kVersion);
    return false;
  }
  socketStream_.WriteBytes(OxNimLink::kVersionAccepted);
  socketStream_.Flush();
  if (!SendWksPollingStatus()) {
    OX_LOG(logger_, kLevelError, "SendWksPollingStatus failed");
    return false;
  }
  if (!NegotiateAuthentication()) {
    OX_LOG(logger_, kLevelError, "NegotiateAuthentication failed");
    return false;
  }
  return true;
}

bool OxNimConnection::SendWksPollingStatus() {
  try {
    // The client learns here whether polling is on. A basic connection passes no poller to the
    // base class, so it reports off.
    socketStream_.WriteUInt32(poller_ != nullptr ? OxNimLink::WKS_POLLING_ON : OxNimLink::WKS_POLLING_OFF);
    socketStream_.Flush();
    return true;
  } catch (const std::exception& e) {
    OX_LOG(logger_, kLevelError, "Error " << e.what() << " in SendWksPollingStatus");
    return false;
  }
}

bool OxNimConnection::NegotiateAuthentication() {
  // Returns true just for AUTH_OK, so a caller can send the code and return the result in one
  // statement.
  auto answer = [this](uint32_t code) {
    socketStream_.WriteUInt32(code);
    socketStream_.Flush();
    return code == OxNimLink::AUTH_OK;
  };
  try {
    const uint16_t length = socketStream_.ReadUInt16();
    if (password_.IsEmpty()) {
      // The string is read although its content does not matter; left unread, its bytes would be
      // taken for the client's next message.
      if (length != 0) socketStream_.ReadWString(length);  // any password is accepted
      return answer(OxNimLink::AUTH_OK);
    }
    if (length == 0) {
      OX_LOG(logger_, kLevelError, "No password sent");
      return answer(OxNimLink::AUTH_FAILED);
    }
    const OxPELLETPassword offered(OxWString(socketStream_.ReadWString(length)), true);
    if (offered == password_) return answer(OxNimLink::AUTH_OK);
    OX_LOG(logger_, kLevelError, "Incorrect password");
    return answer(OxNimLink::AUTH_FAILED);
  } catch (const std::exception& e) {
    OX_LOG(logger_, kLevelError, "Error " << e.what() << " in NegotiateAuthentication");
    // Tries to tell the peer about the refusal even after a failed read. A second exception is
    // swallowed here so that the result is still a plain false.
    try {
      answer(OxNimLink::AUTH_FAILED);
    } catch (const std::exception&) {
      // The peer is gone.
    }
    return false;
  }
}

// Sends the whole map as one snapshot, and must finish before the first queued record goes out.
// False means that the connection should end; an exception from the transfer itself passes through
// to Run().
bool OxNimConnection::SendAllUserData() {
  if (map_ == nullptr) return false;
  std::shared_ptr<const OxNimUserMap::TransferSnapshot> snapshot;
  if (snapshotPool_ != nullptr) {
    // registeredSequence_ marks the point after which changes reach this connection as records.
    // The wait can end without a snapshot, which is handled below before there is anything to
    // leave.
    snapshot = snapshotPool_->Acquire(registeredSequence_, stopped_, this);
  } else {
    snapshot = map_->TakeTransferSnapshot();
  }
  if (!snapshot) return false;
  // However the transfer ends: out of the deadline watch and out of the pool's
  // holders, before the snapshot is dropped.
  struct Leave {
    // Declared after the snapshot and holding a reference to it, this guard is destroyed first.
    // The pool therefore still gets a valid pointer in Leave(), and the reset follows. It also
    // runs when an exception unwinds the transfer.
    OxNimConnection* connection;
    std::shared_ptr<const OxNimUserMap::TransferSnapshot>& snapshot;
    ~Leave() {
      connection->socket_->SetReadSpin(0);
      connection->LeaveDeadlineWatch();
      if (connection->snapshotPool_ != nullptr && snapshot) connection->snapshotPool_->Leave(snapshot.get(), connection);
      snapshot.reset();
    }
  } leave{this, snapshot};
  auto armDeadline = [this] {
    if (deadlineWatch_ != nullptr) deadlineWatch_->Watch(this, OxNimDeadlineWatch::Step::Acknowledgement);
  };
  socket_->SetReadSpin(OxNimLink::kTransferReadSpinMicros);
  if (!OxNimUserMap::WriteUserDataToNetwork(*snapshot, socketStream_, armDeadline)) return false;
  try {
    socketStream_.Flush();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void OxNimConnection::PrintSelf(std::ostream& out, int level) {
  OxTcpConnection::PrintSelf(out, level);
  // Taken after the base class has printed, so that pendingRecords_ is read in a consistent state
  // without holding the lock for longer than needed.
  OxCriticalSectionLock hold(connectionLock_);
  out << "NimConnection peer: " << GetPeerAddress().ToStringWithPort() << " polling: " << (poller_ ? "on" : "off")
      << " pending records: " << pendingRecords_ << " stopped: " << (stopped_ ? "yes" : "no") << "\n";
}

// ---- OxNimBasicConnection

OxNimBasicConnection::OxNimBasicConnection(std::unique_ptr<OxTcpSocket> socket, OxNimUserMap* map,
                                           const OxPELLETPassword& password)
    : OxNimConnection(std::move(socket), map, password, nullptr) {
  // Registered here and not in the base constructor, because the map may call AddRecord() from
  // another thread at once, and during base construction that call would miss this class's
  // override and its semaphore.
  RegisterWithMap();
}

// Leaves the map while semaphore_ still exists. Left to the base destructor, a late callback could
// arrive after this class's members are gone.
OxNimBasicConnection::~OxNimBasicConnection() {
  LeaveDeadlineWatch();
  UnregisterFromMap();
}

void OxNimBasicConnection::AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type,
                                     int32_t timestamp, int32_t timeout) {
  OxNimConnection::AddRecord(address, entry, type, timestamp, timeout);
  // Posted after the base method has released connectionLock_, so the woken sender does not run
  // straight into a held lock.
  semaphore_.Post();
}

void OxNimBasicConnection::RemoveRecord(const OxInetAddress& address, int32_t type) {
  OxNimConnection::RemoveRecord(address, type);
  semaphore_.Post();
}

void OxNimBasicConnection::Stop() {
  OxNimConnection::Stop();
  // Wakes a Run() that is waiting for records; stopped_ is already set, so it leaves the loop
  // without sending.
  semaphore_.Post();
}

void OxNimBasicConnection::Run() {
  try {
    if (DoHandShake() && SendAllUserData()) {
      while (!IsStopped()) {
        // There is one post per record, but a send takes the whole batch. After three quick
        // additions the first wake sends all three, and the other two find an empty buffer and
        // write nothing.
        semaphore_.Wait();
        if (!IsStopped()) SendPendingRecords();
      }
    }
  } catch (...) {
    // A broken link ends the connection; the client reconnects.
  }
  // Unregistering comes first, so that the map stops queueing records that no thread would send
  // any more.
  UnregisterFromMap();
  CloseSocket();
}

// ---- OxNimDcAgentConnection

OxNimDcAgentConnection::OxNimDcAgentConnection(std::unique_ptr<OxTcpSocket> socket, OxNimUserMap* map,
                                               const OxPELLETPassword& password, OxNimPoller* poller)
    : OxNimConnection(std::move(socket), map, password, poller) {
  RegisterWithMap();
}

OxNimDcAgentConnection::~OxNimDcAgentConnection() {
  LeaveDeadlineWatch();
  UnregisterFromMap();
}

void OxNimDcAgentConnection::AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t type,
                                       int32_t timestamp, int32_t timeout) {
  OxCriticalSectionLock hold(connectionLock_);
  if (recordQueue_.size() >= maxPendingRecords_) return GiveUpOnSlowClient();
  const uint32_t key = address.GetIpAddress();
  // The index stores a running sequence number, not a position, so it survives pops at the front.
  // With front sequence 5 and three queued entries, the new one gets 8; after one pop the front is
  // 6 and the entry is found at 8 - 6 = 2.
  queueIndex_.emplace(QueueKey(key, type), queueFrontSequence_ + recordQueue_.size());
  recordQueue_.push_back(Queued{key, EntryWith(entry, type, timestamp, timeout)});
  mapEvent_.Signal();
}

// Cancels an addition that is still queued and writes nothing to the peer. If none is queued, for
// example because it was already pushed, the call has no effect.
void OxNimDcAgentConnection::RemoveRecord(const OxInetAddress& address, int32_t type) {
  OxCriticalSectionLock hold(connectionLock_);
  // The oldest live addition of that address and type (one, or a few updates).
  auto [first, last] = queueIndex_.equal_range(QueueKey(address.GetIpAddress(), type));
  if (first == last) return;
  auto oldest = first;
  for (auto it = first; it != last; ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  // The entry is marked instead of erased, since erasing from the middle would shift the positions
  // that the other sequence numbers resolve to.
  recordQueue_[oldest->second - queueFrontSequence_].dropped = true;
  queueIndex_.erase(oldest);
  mapEvent_.Signal();
}

// Needs connectionLock_. Several additions can share a key, so the sequence number picks the exact
// one to remove.
void OxNimDcAgentConnection::UnindexLocked(uint64_t key, uint64_t sequence) {
  auto [first, last] = queueIndex_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == sequence) {
      queueIndex_.erase(it);
      return;
    }
  }
}

// Counts live additions through the index; cancelled entries still sitting in recordQueue_ are
// left out.
size_t OxNimDcAgentConnection::GetQueueLength() {
  OxCriticalSectionLock hold(connectionLock_);
  return queueIndex_.size();
}

void OxNimDcAgentConnection::Stop() {
  OxNimConnection::Stop();
  stopEvent_.Signal();
}

// Sends one limited batch and returns how many live additions remain. While some remain, mapEvent_
// stays signalled, so Run() comes back for them after giving the socket and the stop event a turn.
size_t OxNimDcAgentConnection::PushDcAgentRecordToNimService() {
  // Let a batch of map changes in progress complete first.
  if (map_ != nullptr) {
    // Released at the end of this small scope, so the map lock and connectionLock_ are not held
    // together here.
    OxCriticalSectionLock batch(map_->GetMapLock());
  }
  std::string bytes;
  size_t remaining = 0;
  {
    OxCriticalSectionLock hold(connectionLock_);
    recordBuffer_.Reset();
    // Cancelled entries are popped without counting towards the limit. With a limit of 1 and the
    // queue A, cancelled B, C, this loop sends A, the next one drops B, and 1 is returned for C.
    for (size_t taken = 0; taken < kMaxRecordsPerPush && !recordQueue_.empty();) {
      const Queued& front = recordQueue_.front();
      if (!front.dropped) {
        // Must come before the pop, while front is still a valid reference and queueFrontSequence_
        // is still its number.
        UnindexLocked(QueueKey(front.address, OxNimAgentTypeValue(front.entry.type)), queueFrontSequence_);
        OxNimLink::WriteAddRecord(recordStream_, front.address, front.entry);
        ++taken;
      }
      recordQueue_.pop_front();
      ++queueFrontSequence_;
    }
    // Holes at the front go at once, so an empty live queue holds nothing.
    while (!recordQueue_.empty() && recordQueue_.front().dropped) {
      recordQueue_.pop_front();
      ++queueFrontSequence_;
    }
    recordStream_.Flush();
    bytes = recordBuffer_.GetData();
    recordBuffer_.Reset();
    remaining = queueIndex_.size();
    // Reset under the lock that AddRecord signals under, so no addition is missed.
    if (remaining == 0) mapEvent_.Reset();
  }
  if (!bytes.empty()) {
    socketStream_.WriteBytes(bytes);
    socketStream_.Flush();
  }
  return remaining;
}

// Returns false when the link is finished and true when the loop may go on, also with a request
// half received.
bool OxNimDcAgentConnection::ProcessWorkStationPollingRequest() {
  // Reads only what select says is there: part of a request is kept until the rest
  // arrives, so a peer that sends half a request cannot block this thread (and with
  // it the records) in a read.
  for (size_t handled = 0; handled < kMaxRequestsPerWake;) {
    const int ready = OxSelect::IsReadable(*socket_, 0);
    if (ready == 0) return true;
    if (ready < 0) {
      OX_LOG(logger_, kLevelError, "Select failed in workstation polling request, error = " << -ready);
      return false;
    }
    size_t got = 0;
    try {
      // If 2 bytes of a request are already here, the read continues at offset 2 and asks for the
      // size less 2. The count is reset whenever the buffer fills, so the length asked for is
      // above zero and a result of 0 can be taken as a close.
      got = socket_->Read(partialRequest_ + partialRequestBytes_, sizeof partialRequest_ - partialRequestBytes_);
    } catch (const std::exception&) {
      OX_LOG(logger_, kLevelError, "Failed to read workstation polling request, error = " << socket_->GetLastError());
      return false;
    }
    if (got == 0) return false;  // the peer closed
    partialRequestBytes_ += got;
    if (partialRequestBytes_ < sizeof partialRequest_) continue;
    partialRequestBytes_ = 0;
    // Counts complete requests, including those ignored below, so a peer sending without pause
    // cannot keep this thread from pushing records.
    ++handled;
    const OxNimLink::PollRequest request = OxNimLink::DecodePollRequest(partialRequest_);
    if (request.IsRequest() && poller_ != nullptr) poller_->PollFrom(request.address, this);
  }
  return true;  // more may be waiting: the next pass of the loop comes at once
}

void OxNimDcAgentConnection::Run() {
  try {
    if (!DoHandShake()) {
      OX_LOG(logger_, kLevelError, "Handshake failed");
    } else if (!SendAllUserData()) {
      OX_LOG(logger_, kLevelError, "SendAllUserData failed");
    } else {
      while (!IsStopped()) {
        // Slot 0 is the map event, slot 1 the socket and slot 2 the stop event; the checks below
        // depend on this order.
        std::vector<OxPollItem> items(3);
        items[0].fd = mapEvent_.GetFd();
        items[2].fd = stopEvent_.GetFd();
        int waited = 0;
        {
          // Holds the descriptor while polling: a Close from another thread (Stop, a
          // client that fell behind) wakes the wait but cannot release the number for
          // reuse under it.
          OxSocket::Use use(*socket_);
          items[1].fd = use.fd();
          waited = WaitForAny(items, -1);
        }
        if (waited < 0) {
          OX_LOG(logger_, kLevelError, "Wait for connection events failed");
          break;
        }
        // Checked before the results are used, so that a stop does not push more records or read
        // from a socket that is being closed.
        if (IsStopped()) {
          OX_LOG(logger_, kLevelInformation, "Stopped");
          break;
        }
        if (items[0].Fired()) PushDcAgentRecordToNimService();
        const OxPollItem& socketItem = items[1];
        // An error state also goes through the read path, where the failing select or read logs
        // its cause.
        if (socketItem.Readable() || (socketItem.result & OxPollItem::kError)) {
          // Requests sent just before a close are still handled; the close then ends
          // the connection instead of being reported again on every pass.
          const bool processed = ProcessWorkStationPollingRequest();
          if (socketItem.HungUp()) {
            OX_LOG(logger_, kLevelInformation, "Client closed connection");
            break;
          }
          if (!processed) {
            OX_LOG(logger_, kLevelError, "ProcessWorkStationPollingRequest() failed");
            break;
          }
        } else if (socketItem.Fired()) {
          OX_LOG(logger_, kLevelInformation, "Client closed connection");
          break;
        }
        if (items[2].Fired()) break;
      }
    }
  } catch (const OxException& e) {
    OX_LOG(logger_, kLevelError, "NimDcAgentConnection::Run() Oxlumen exception " << e.what());
  } catch (const std::exception& e) {
    OX_LOG(logger_, kLevelError, "NimDcAgentConnection::Run() C++ exception " << e.what());
  } catch (...) {
    OX_LOG(logger_, kLevelError, "NimDcAgentConnection::Run() unknown exception");
  }
  // Runs after normal exits and caught exceptions alike. Leaving the map first keeps new additions
  // from filling a queue that nobody empties.
  UnregisterFromMap();
  CloseSocket();
  OX_LOG(logger_, kLevelInformation, "NimDcAgentConnection::Run() exiting");
}
