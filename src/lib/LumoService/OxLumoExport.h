#pragma once
// The library is built with hidden symbols; what a host may use is marked with this.
#define OX_LUMO_EXPORT __attribute__((visibility("default")))
