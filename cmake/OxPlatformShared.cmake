# One process, one platform: the platform and the shared NIM modules as one shared
# library, for a host that loads service libraries at run time. Built from the very
# same static libraries everything else links (whole archive, default visibility), so
# the proxy registry, the comm framework instances, the clock, the DNS cache and the
# diagnostics registry exist once in it; the host and every library it loads link it
# dynamically instead of carrying copies of their own.
set(OX_PLATFORM_SHARED_MODULES ox_foundation ox_net ox_log ox_comm nim_diagnostics nim_common nim_link)

function(ox_add_platform_shared name)
  add_library(${name} SHARED ${CMAKE_SOURCE_DIR}/cmake/OxPlatformShared.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # The archives go in by path, so that their own transitive links do not come along.
  set(archives "")
  foreach(module ${OX_PLATFORM_SHARED_MODULES})
    list(APPEND archives "$<TARGET_FILE:${module}>")
  endforeach()
  add_dependencies(${name} ${OX_PLATFORM_SHARED_MODULES})
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive)
  # What the modules themselves link.
  target_link_libraries(${name} PUBLIC ICU::uc ICU::i18n Threads::Threads OpenSSL::Crypto ${CMAKE_DL_LIBS})
  if(OX_SANITIZE STREQUAL "" AND NOT OX_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
