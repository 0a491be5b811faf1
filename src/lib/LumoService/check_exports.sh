#!/bin/sh
# Fails when libLumoService.so exports anything beyond its factory and the classes a
# host may use (standard-library template instances and sanitizer marks aside), lacks the factory, or
# carries a copy of the platform's process-wide state.
set -eu
library="$1"
symbols=$(nm -DC --defined-only "$library" | sed -E 's/^[0-9a-f]+ [A-Za-z] //')
echo "$symbols" | grep -qx 'g_OxLumoServiceFactory' || { echo "g_OxLumoServiceFactory is not exported"; exit 1; }
extra=$(echo "$symbols" | grep -vE \
  -e '^(OxLumoService|OxLumoAgent|OxNimDebugTrace|OxNimCoreLogger)::' \
  -e '^(typeinfo|typeinfo name|vtable) for (OxLumoService|OxLumoAgent|OxNimDebugTrace|OxNimCoreLogger)$' \
  -e '^(g_OxLumoServiceFactory|OxNimDebugTrace_HostOpen)$' \
  -e 'std::' -e '^_(init|fini)$' -e '^__odr_asan' || true)
if [ -n "$extra" ]; then
  echo "exported beyond the host's interface:"
  echo "$extra"
  exit 1
fi
# The process-wide state lives in the shared platform library: no copy of it here.
copies=$(nm -C --defined-only "$library" 2>/dev/null | grep -E \
  'OxProxyFactories::Instance\(\)|OxClock::NowMillis\(\)|OxDnsCache::Instance\(\)|OxRegistrationManager::Instance\(|OxCommFrameworks::Get\(' || true)
if [ -n "$copies" ]; then
  echo "platform state defined inside the library:"
  echo "$copies"
  exit 1
fi
echo "exports ok"
