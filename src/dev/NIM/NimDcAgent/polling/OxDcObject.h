#pragma once
// OxDcObject: one domain controller of the controller list, as found by discovery or
// as written in "dc_config.txt". Two records are equal when both names are equal
// (exact comparison); the enabled flag is not compared. A value type; its operations
// are safe on copies from any thread.
#include <ostream>

#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxString.h"

class OxDcObject : public OxPrintSelf {
 public:
  // A file entry.
  OxDcObject(OxWString controller, OxWString domain, bool enabled)
      : controller_(std::move(controller)), domain_(std::move(domain)), enabled_(enabled) {}
  // A discovered controller: always enabled.
  OxDcObject(OxWString controller, OxWString domain) : OxDcObject(std::move(controller), std::move(domain), true) {}
  OxDcObject(const OxDcObject&) = default;
  OxDcObject& operator=(const OxDcObject&) = default;
  ~OxDcObject() override = default;

  bool operator==(const OxDcObject& other) const {
    return controller_ == other.controller_ && domain_ == other.domain_;
  }

  OxWString GetController() const { return controller_; }
  OxWString GetDomain() const { return domain_; }
  bool IsEnabled() const { return enabled_; }
  bool IsAutoDiscovered() const { return autoDiscovered_; }

  // At level 1 and above: controller, domain, enabled and auto-discovered lines.
  void PrintSelf(std::ostream& out, int level) override;

 private:
  OxWString controller_;
  OxWString domain_;
  bool enabled_;
  bool autoDiscovered_ = true;
};
