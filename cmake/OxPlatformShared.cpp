// The shared platform library has no code of its own: its objects come whole from the
// platform's static libraries (see OxPlatformShared.cmake).
