#pragma once
// A fresh temporary directory for one test, removed with everything in it afterwards.
#include "platform/testing/OxTestFiles.h"

class OxPolicyTestDir : public OxTempDir {
 public:
  OxPolicyTestDir() : OxTempDir("oxpolicy") {}
};
