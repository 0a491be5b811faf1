/*
 * Starts the user map, gives each accepted socket a connection that shares the map, password,
 * snapshot pool and deadline watch, and passes inserts to the map with a randomly lengthened
 * lifetime.
 */
#include "dev/NIM/common/OxNimCollector.h"

#include <cstdlib>
#include <limits>

#include "dev/NIM/common/OxNimConnection.h"

OxNimCollector::OxNimCollector(const OxNimAgentParameters& parameters)
    : OxTcpServer(parameters.port),
      map_(parameters.persistBaseName, parameters.persist),
      password_(parameters.password, true),
      poller_(parameters.poller) {
  SetBindAddress(parameters.bindAddress);
  map_.SetIgnoreListFileName(parameters.ignoreFileName);
  map_.Start();
  deadlineWatch_.Start();
}

OxNimCollector::~OxNimCollector() { Stop(); }

std::unique_ptr<OxTcpConnection> OxNimCollector::CreateConnection(std::unique_ptr<OxTcpSocket> socket) {
  std::unique_ptr<OxNimConnection> connection;
  if (poller_ != nullptr) {
    connection = std::make_unique<OxNimDcAgentConnection>(std::move(socket), &map_, password_, poller_);
  } else {
    connection = std::make_unique<OxNimBasicConnection>(std::move(socket), &map_, password_);
  }
  // The pool and the watch are members lent by address, like the map, so a connection must not
  // outlive the collector.
  connection->SetSnapshotPool(&snapshotPool_);
  connection->SetDeadlineWatch(&deadlineWatch_);
  return connection;
}

void OxNimCollector::Stop() {
  deadlineWatch_.Stop();
  OxTcpServer::Stop();
  map_.Stop();
}

// A lifetime of 600 stays 600 for r = 0 and becomes 660 for r = 16384, the fraction being cut off.
uint32_t OxNimCollector::Jitter(uint32_t timeToLive, int r) {
  const double stretched = static_cast<double>(timeToLive) * (1.0 + r * 0.2 / 32767);
  // A lifetime of 4,000,000,000 with r = 32767 would come to about 4.8 billion, beyond uint32_t,
  // where the conversion is undefined; it is held at the maximum instead.
  if (stretched >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(stretched);
}

void OxNimCollector::InsertJittered(uint32_t address, const OxWString& user, OxNimAgentType type,
                                    uint32_t timeToLive) {
  // rand() spans 0..RAND_MAX here; the stretch is defined on 0..32767.
  map_.InsertEntry(address, user, type, Jitter(timeToLive, std::rand() % 32768), true);
}

void OxNimCollector::PrintSelf(std::ostream& out, int level) {
  out << "NimCollector port: " << GetPort() << " polling: " << (poller_ ? "on" : "off")
      << " password: " << (password_.IsEmpty() ? "none" : "set") << "\n";
  OxTcpServer::PrintSelf(out, level);
}
