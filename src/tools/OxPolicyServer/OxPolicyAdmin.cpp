/*
 * Passes administrative writes on to the policy store: each method converts its strings with
 * makeString to the form the store takes and returns the store's result code unchanged, so a write
 * the store refuses reaches the caller as that same code.
 */
#include "tools/OxPolicyServer/OxPolicyAdmin.h"

uint32_t OxPolicyAdmin::AddDomain(const OxWString& domain) { return store_.AddDomain(makeString(domain)); }
uint32_t OxPolicyAdmin::RemoveDomain(const OxWString& domain) { return store_.RemoveDomain(makeString(domain)); }
uint32_t OxPolicyAdmin::AddUser(const OxWString& domain, const OxWString& user) {
  return store_.AddUser(makeString(domain), makeString(user));
}
uint32_t OxPolicyAdmin::RemoveUser(const OxWString& domain, const OxWString& user) {
  return store_.RemoveUser(makeString(domain), makeString(user));
}
uint32_t OxPolicyAdmin::SetQualifiedName(const OxWString& name, const OxWString& qualified) {
  return store_.SetQualifiedName(makeString(name), makeString(qualified));
}
uint32_t OxPolicyAdmin::SetRole(const OxWString& user, int32_t role) { return store_.SetRole(makeString(user), role); }
