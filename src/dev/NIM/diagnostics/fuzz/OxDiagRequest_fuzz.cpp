// Feeds arbitrary datagrams to the diagnostic port's request handling (and the reply
// parser of the client side). Send commands are delivered to a sink, files to a
// directory that does not exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxDiagProtocol.h"
#include "dev/NIM/diagnostics/OxDiagnosticManager.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "platform/foundation/OxPrintSelf.h"

namespace {

class Fixed : public OxPrintSelf {
 public:
  void PrintSelf(std::ostream& out, int level) override { out << "object level " << level; }
};

struct Setup {
  Setup() {
    manager.SetDiagnosticsDirectory("/nonexistent/oxdiag-fuzz");
    manager.SetPeerSender([](uint32_t, uint16_t, std::string_view content) { sent += content.size(); });
    manager.RegisterTrace("t", &text, &textDecoder);
    manager.RegisterTrace("h", &hex, &hexDecoder);
    manager.RegisterTrace("d", nullptr, &textDecoder);
    manager.RegisterPrintSelf("o", &object);
    text.Start();
    text.WriteText("seed record");
    hex.Start();
    hex.Write("\x80\x00\x7f", 3);
  }
  OxLineTrace text{4096};
  OxLineTrace hex{4096};
  OxTextDecode textDecoder;
  OxHEXDecode hexDecoder;
  Fixed object;
  OxDiagnosticManager manager;
  static inline size_t sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  std::string reply = setup->manager.HandleDatagram(data, size, 0x7F000001);
  OxDiagProtocol::Reply parsed;
  OxDiagProtocol::ParseReply(data, size, parsed);
  // A reply fits the datagram the client reads and parses as one.
  if (reply.size() > OxDiagProtocol::kMaxDatagram) std::abort();
  if (!reply.empty() && !OxDiagProtocol::ParseReply(reply.data(), reply.size(), parsed)) std::abort();
  // Keep the traces writable for the next input.
  if (!setup->text.IsRunning()) {
    setup->text.SetMode(kOxTraceCircular);
    setup->text.Start();
  }
  setup->text.WriteText("again");
  return 0;
}
