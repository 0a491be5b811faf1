#pragma once
// Process-wide factories of line traces and decoders.
//
// CreateTrace makes a trace of kDefaultTraceSize bytes; CreateDecoder makes an
// OxTextDecode for the name "TEXT" (exactly) and an OxHEXDecode for any other name.
// Both keep what they made in a process-wide list that owns it. Release hands an
// object back: the factory deletes it (callers that made traces per build of their
// objects release them when the build is torn down, so rebuilds do not pile up
// buffers). Objects never released live as long as the process.
//
// Thread-safe (one lock around the lists).
#include <cstddef>
#include <string>

class OxLineTrace;
class OxDecode;

namespace OxTraceFactory {
constexpr size_t kDefaultTraceSize = 1'048'576;

OxLineTrace* CreateTrace();
OxDecode* CreateDecoder(const std::string& name);
// Deletes an object made by this factory; false (nothing done) for null or a foreign one.
bool Release(OxLineTrace* trace);
bool Release(OxDecode* decoder);
size_t LiveTraceCount();
size_t LiveDecoderCount();
}  // namespace OxTraceFactory
