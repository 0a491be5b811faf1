/*
 * Builds the policy services over one shared store and publishes them through the comm framework.
 * Seeding comes before Open, so that clients do not meet an empty database. Open starts the
 * services first and the framework last; Close goes the other way, so no call reaches a service
 * that has closed.
 */
#include "tools/OxPolicyServer/OxPolicyServerHost.h"

#include "platform/comm/OxCommFramework.h"
#include "tools/OxPolicyServer/OxPolicySeed.h"

// The services hold references to the store, so store_ is declared first: it is built before them
// and destroyed after them.
OxPolicyServerHost::OxPolicyServerHost(const std::string& dbFile)
    : store_(std::make_unique<OxPolicyStore>(dbFile)),
      policy_(std::make_unique<OxPolicyService>(*store_)),
      lumoConfig_(std::make_unique<OxLumoConfig>(*store_)),
      systemwide_(std::make_unique<OxSystemwideParameters>(*store_)),
      directory_(std::make_unique<OxDirectoryService>(*store_)),
      roles_(std::make_unique<OxRoleAdminInfoServer>(*store_)),
      scheduler_(std::make_unique<OxVantrelScheduler>(*store_)),
      admin_(std::make_unique<OxPolicyAdmin>(*store_)),
      schedulerAdmin_(std::make_unique<OxSchedulerAdmin>(*store_)) {}

OxPolicyServerHost::~OxPolicyServerHost() { Close(); }

bool OxPolicyServerHost::SeedIfEmpty(const std::string& seedFile, std::string& error) {
  // One transaction: a failure or a crash part-way leaves the database empty, so the
  // next start seeds again.
  bool failedInFile = false;
  const uint32_t r = store_->InTransaction([&]() -> uint32_t {
    // A database that already holds data is left untouched, and this counts as success.
    if (!store_->IsEmpty()) return 0;
    if (const uint32_t d = OxSeedDefaults(*store_); d != 0) return d;
    if (seedFile.empty() || OxApplySeedFile(*store_, seedFile, error)) return 0;
    failedInFile = true;
    return OxCommCode::kBadArgument;
  });
  // When the seed file failed, error already names the file and perhaps the line; the general text
  // is only for other failures.
  if (r != 0 && !failedInFile) error = "cannot seed the default settings";
  return r == 0;
}

uint32_t OxPolicyServerHost::Open(uint32_t ip, uint16_t port) {
  if (open_) return 0;
  OxCommFrameworkBase& framework = OxCommFrameworks::Get(false);
  framework.SetDirectoryHost(true);
  framework.SetListenAddress(ip);
  framework.SetPort(port);
  OxService* services[] = {policy_.get(), lumoConfig_.get(), systemwide_.get(), directory_.get(),
                           roles_.get(),  scheduler_.get(),  admin_.get(), schedulerAdmin_.get()};
  for (OxService* s : services) {
    const uint32_t r = s->Open();
    if (r != 0) {
      // This closes the whole list, including services after s that were not opened yet, so Close
      // has to tolerate those.
      for (OxService* t : services) t->Close();
      return r;
    }
  }
  const uint32_t r = framework.Open();
  if (r != 0) {
    for (OxService* s : services) s->Close();
    return r;
  }
  // Set only once everything runs; until then Close and the destructor return without doing
  // anything.
  open_ = true;
  return 0;
}

void OxPolicyServerHost::Close() {
  if (!open_) return;
  // Cleared first, so the destructor does nothing more after an explicit Close.
  open_ = false;
  OxCommFrameworkBase& framework = OxCommFrameworks::Get(false);
  framework.Close();  // no call is in flight afterwards
  OxService* services[] = {policy_.get(), lumoConfig_.get(), systemwide_.get(), directory_.get(),
                           roles_.get(),  scheduler_.get(),  admin_.get(), schedulerAdmin_.get()};
  for (OxService* s : services) s->Close();
  framework.SetDirectoryHost(false);
}

uint16_t OxPolicyServerHost::GetBoundPort() { return OxCommFrameworks::Get(false).GetBoundPort(); }
