// Network file reader: a bounded JSON parse (nlohmann-json with a callback that watches
// depth, value count and string sizes and keeps the path), then a strict walk that builds
// the model and names the JSON path of the first problem.
#include "platform/winnet/OxNetworkFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <variant>

#include "platform/net/OxInetAddress.h"
#include "platform/winnet/OxWinApi.h"

namespace oxwin {
namespace {

using nlohmann::json;
using Limits = OxNetworkLimits;

// A problem at a JSON path.
struct FileError : std::runtime_error {
  // The base class holds only the problem text; the path stays a separate member so that
  // OxParseNetworkFile can put the file name and path in front of it.
  FileError(const std::string& path, const std::string& what) : std::runtime_error(what), path(path) {}
  std::string path;
};

// Turns a key into a JSON Pointer segment in one pass, so an added '~' is not escaped again:
// "a/b~c" gives "a~1b~0c". Unescaped, a slash inside a key would read as another level of the
// path.
std::string Escape(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Keeps the path of the value being parsed and enforces the size limits while parsing.
class BoundedParse {
 public:
  // Runs as the parser's callback while the text is still being read. Throwing from here ends the
  // parse at once, so an oversized document is refused before its whole tree exists.
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    // The outermost container arrives with depth 0, so depths 0 to 16 pass and 17 throws. The
    // check comes before any frame changes, so the path names the containers already open.
    if (static_cast<size_t>(depth) > Limits::kMaxDepth)
      throw FileError(Path(), "nesting deeper than " + std::to_string(Limits::kMaxDepth) + " levels");
    switch (event) {
      case E::object_start:
      case E::array_start:
        // Must precede the push: Count advances the index of the enclosing array, and after the
        // push it would look at the new frame instead.
        Count();
        frames_.push_back(Frame{event == E::array_start, -1, {}});
        break;
      case E::object_end:
      case E::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case E::key:
        // The key is stored before its length check so that the error path includes it. It stays
        // until the next key of the same object, so a problem inside its value is reported under
        // it.
        if (!frames_.empty()) frames_.back().key = parsed.get<std::string>();
        CheckString(parsed);
        break;
      case E::value:
        Count();
        CheckString(parsed);
        break;
    }
    // True keeps the value in the tree; false would make the parser discard it.
    return true;
  }
  // The path of the value currently open (for syntax errors too).
  std::string Path() const {
    // An array without elements yet and an object without a key yet add no segment, so the
    // unfinished text {"domains": [ gives "/domains". The root alone gives "/".
    std::string path;
    for (const Frame& f : frames_) {
      if (f.array) { if (f.index >= 0) path += "/" + std::to_string(f.index); }
      else if (!f.key.empty()) path += "/" + Escape(f.key);
    }
    return path.empty() ? "/" : path;
  }

 private:
  // One open container. The index is -1 until the first element starts, so the first increment
  // gives 0; it is used for arrays, and key for objects.
  struct Frame {
    bool array;
    long index;
    std::string key;
  };
  // Containers and scalars both count towards the limit, keys do not. The index moves first, so an
  // error here names the value that went over.
  void Count() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    if (++values_ > Limits::kMaxValues)
      throw FileError(Path(), "more than " + std::to_string(Limits::kMaxValues) + " values");
  }
  // A coarse check in bytes: UTF-8 needs at most 4 bytes per character, so up to 1024 bytes may
  // still be 256 characters. Node::Text applies the exact limit to values after conversion.
  void CheckString(const json& v) {
    if (v.is_string() && v.get_ref<const std::string&>().size() > 4 * Limits::kMaxStringChars)
      throw FileError(Path(), "text longer than " + std::to_string(Limits::kMaxStringChars) + " characters");
  }
  std::vector<Frame> frames_;
  size_t values_ = 0;
};

std::string TypeName(const json& v) { return v.type_name(); }

// One value of the file and its path; the accessors throw FileError naming the path.
class Node {
 public:
  // Only a reference to the value is kept, so the parsed tree must outlive its nodes. The path is
  // the node's own copy.
  Node(const json& v, std::string path) : v_(v), path_(std::move(path)) {}
  const json& value() const { return v_; }
  const std::string& path() const { return path_; }
  // Required keys are read with At directly, which reports a missing one at the path of the parent
  // object. Optional keys are tested with Has first.
  Node At(const std::string& key) const {
    if (!v_.is_object() || !v_.contains(key)) Fail("missing key \"" + key + "\"");
    return Node(v_.at(key), path_ + "/" + Escape(key));
  }
  Node At(size_t i) const { return Node(v_.at(i), path_ + "/" + std::to_string(i)); }
  [[noreturn]] void Fail(const std::string& what) const { throw FileError(path_.empty() ? "/" : path_, what); }

  // Refusing keys outside the list turns a misspelt optional field into an error, where it would
  // otherwise be ignored and its default used.
  void ExpectObject(std::initializer_list<const char*> allowed) const {
    if (!v_.is_object()) Fail("expected an object, found " + TypeName(v_));
    for (const auto& item : v_.items()) {
      const std::string& key = item.key();
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }))
        At(key).Fail("unknown key \"" + key + "\"");
    }
  }
  bool Has(const std::string& key) const { return v_.is_object() && v_.contains(key); }
  std::vector<Node> Array(size_t maxItems) const {
    if (!v_.is_array()) Fail("expected an array, found " + TypeName(v_));
    // Checked before any node is made, so an overlong list does not cost a path string per
    // element.
    if (v_.size() > maxItems) Fail("more than " + std::to_string(maxItems) + " items");
    // The nodes refer to the JSON tree and not to this Node, so callers can loop over
    // h.At("sessions").Array(...) although the Node from At is a temporary.
    std::vector<Node> out;
    for (size_t i = 0; i < v_.size(); ++i) out.push_back(At(i));
    return out;
  }
  OxWString Text(bool allowEmpty = true) const {
    if (!v_.is_string()) Fail("expected text, found " + TypeName(v_));
    OxWString text = OxWString::FromUtf8(v_.get_ref<const std::string&>());
    // The limit counts UTF-16 units, so a character outside the basic plane counts as two.
    if (text.size() > Limits::kMaxStringChars)
      Fail("text longer than " + std::to_string(Limits::kMaxStringChars) + " characters");
    if (!allowEmpty && text.empty()) Fail("must not be empty");
    // Tabs and line breaks are below 0x20 and are refused as well.
    for (char16_t c : text)
      if (c < 0x20) Fail("control character in text");
    return text;
  }
  bool Bool() const {
    if (!v_.is_boolean()) Fail("expected true or false, found " + TypeName(v_));
    return v_.get<bool>();
  }
  // A whole number in [min, max]; also "0x..." text when hexOk.
  int64_t Number(int64_t min, int64_t max, bool hexOk = false) const {
    int64_t n = 0;
    if (v_.is_number_integer()) {
      // Converting a larger unsigned value to int64_t would make it negative, and the range error
      // would then quote a number that is not in the file.
      if (v_.is_number_unsigned() && v_.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) Fail("number out of range");
      n = v_.get<int64_t>();
    } else if (hexOk && v_.is_string()) {
      const std::string& s = v_.get_ref<const std::string&>();
      // A length of 3 to 10 means the prefix and 1 to 8 digits, so the result is at most
      // 0xFFFFFFFF and always fits. Checking each digit first also keeps strtoull from accepting a
      // sign or stopping early. "0x1003" gives 4099.
      if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') ||
          s.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
        Fail("expected a number or \"0x\" and up to 8 hexadecimal digits, found \"" + s + "\"");
      n = static_cast<int64_t>(std::strtoull(s.c_str() + 2, nullptr, 16));
    } else {
      // The JSON parser stores 1.0 as floating point, so it is refused here just like 1.5.
      Fail(std::string("expected a whole number, found ") + (v_.is_number() ? "a fraction" : TypeName(v_)));
    }
    if (n < min || n > max) Fail("number " + std::to_string(n) + " out of range " + std::to_string(min) + ".." + std::to_string(max));
    return n;
  }

 private:
  const json& v_;
  std::string path_;
};

OxWString Upper(OxWString s) { return s.ToUpper(); }

// The spellings accepted as fault keys, compared with case. OxSimFaults::For looks entries up by
// exact text, so a misspelt call would never take effect if it were let through.
const std::set<std::string>& CallNames() {
  static const std::set<std::string> names = {
      "*", "NetSessionEnum", "NetServerEnum", "NetWkstaGetInfo", "NetServerGetInfo", "NetGetDCName",
      "NetGetAnyDCName", "NetUserEnum", "Netbios", "WNetOpenEnumW", "WMI", "RegConnectRegistryW",
      "LookupAccountSidW"};
  return names;
}

OxSimFaults ReadFaults(const Node& node) {
  OxSimFaults faults;
  if (!node.value().is_object()) node.Fail("expected an object, found " + TypeName(node.value()));
  for (const auto& [call, value] : node.value().items()) {
    Node f = node.At(call);
    if (!CallNames().count(call)) f.Fail("unknown call \"" + call + "\"");
    f.ExpectObject({"error", "delayMs"});
    OxSimFault fault;
    if (f.Has("error")) {
      // The flag tells an explicit error of 0 apart from an entry that only sets a delay.
      fault.hasError = true;
      // The full 32 bits are allowed because an HRESULT has its top bit set on failure:
      // "0x80070005" is 2147942405.
      fault.error = static_cast<uint32_t>(f.At("error").Number(0, 0xFFFFFFFFll, true));
    }
    if (f.Has("delayMs")) fault.delayMillis = f.At("delayMs").Number(0, Limits::kMaxDelayMillis);
    faults.calls[call] = fault;
  }
  return faults;
}

// Converting the text to a binary SID and back checks it and yields one spelling, so
// "s-1-5-21-1-2-3-7" becomes "S-1-5-21-1-2-3-7". Map keys built this way match whatever spelling
// the file used.
OxWString NormalisedSid(const Node& node, const std::string& text) {
  PSID sid;
  OxWString out;
  if (!ConvertStringSidToSidW(OxWString::FromUtf8(text), &sid) || !ConvertSidToStringSidW(sid.get(), &out))
    node.Fail("\"" + text + "\" is not a security identifier (S-1-5-21-...)");
  return out;
}

SID_NAME_USE AccountType(const Node& node) {
  static const std::pair<const char*, SID_NAME_USE> kTypes[] = {
      {"user", SidTypeUser}, {"group", SidTypeGroup}, {"alias", SidTypeAlias},
      {"wellKnownGroup", SidTypeWellKnownGroup}, {"computer", SidTypeComputer}};
  std::string t = node.Text().ToUtf8();
  for (const auto& [name, use] : kTypes)
    if (t == name) return use;
  node.Fail("account type must be user, group, alias, wellKnownGroup or computer, not \"" + t + "\"");
}

// "accounts": { "S-1-5-...": "name" | {"name": ..., "domain": ..., "type": ...} }
std::map<OxWString, OxSimAccount> ReadAccounts(const Node& node, const OxWString& defaultDomain) {
  std::map<OxWString, OxSimAccount> accounts;
  if (!node.value().is_object()) node.Fail("expected an object, found " + TypeName(node.value()));
  if (node.value().size() > Limits::kMaxListItems) node.Fail("more than " + std::to_string(Limits::kMaxListItems) + " accounts");
  for (const auto& [sidText, value] : node.value().items()) {
    Node a = node.At(sidText);
    OxSimAccount account;
    // Host accounts get the computer name here and domain accounts the domain name, unless the
    // long form gives its own "domain". The short form, a plain name, also keeps the default type
    // of user.
    account.domain = defaultDomain;
    if (a.value().is_string()) {
      account.name = a.Text(false);
    } else {
      a.ExpectObject({"name", "domain", "type"});
      account.name = a.At("name").Text(false);
      if (a.Has("domain")) account.domain = a.At("domain").Text();
      if (a.Has("type")) account.use = AccountType(a.At("type"));
    }
    // Two spellings of the same SID end up under one key, and the entry visited last replaces the
    // earlier one.
    accounts[NormalisedSid(a, sidText)] = account;
  }
  return accounts;
}

OxSimNetbiosName NetbiosName(const Node& node, const std::string& name, int suffix, bool group) {
  // The length is in UTF-8 bytes, so a non-ASCII letter takes more than one. The limit of 15 keeps
  // the copy below clear of the suffix byte.
  if (name.empty() || name.size() > 15) node.Fail("NetBIOS name must have 1 to 15 bytes, not " + std::to_string(name.size()));
  OxSimNetbiosName n;
  // Blanks go in first, then the name over them, then the suffix in the last byte. "D" with suffix
  // 0x1B gives 'D', fourteen blanks and 0x1B.
  n.name.fill(' ');
  std::copy(name.begin(), name.end(), n.name.begin());
  n.name[15] = static_cast<UCHAR>(suffix);
  n.group = group;
  return n;
}

std::vector<OxSimNetbiosName> ReadNetbios(const Node& node) {
  std::vector<OxSimNetbiosName> names;
  for (const Node& item : node.Array(Limits::kMaxListItems)) {
    if (item.value().is_string()) {
      // A plain string is short for a unique name with suffix 0x20, the same defaults the object
      // form uses. Names listed in the file keep their case.
      names.push_back(NetbiosName(item, item.value().get<std::string>(), 0x20, false));
      continue;
    }
    item.ExpectObject({"name", "suffix", "group"});
    int suffix = item.Has("suffix") ? static_cast<int>(item.At("suffix").Number(0, 255, true)) : 0x20;
    bool group = item.Has("group") && item.At("group").Bool();
    names.push_back(NetbiosName(item.At("name"), item.At("name").Text(false).ToUtf8(), suffix, group));
  }
  return names;
}

// Every role includes the workstation and NT bits; server and controller roles add theirs on top.
// ReadModel later tests the two controller bits to keep controllers out of workgroups.
uint32_t RoleType(const Node& node) {
  std::string role = node.Text().ToUtf8();
  constexpr uint32_t base = SV_TYPE_WORKSTATION | SV_TYPE_NT;
  if (role == "workstation") return base;
  if (role == "server") return base | SV_TYPE_SERVER | SV_TYPE_SERVER_NT;
  if (role == "pdc") return base | SV_TYPE_SERVER | SV_TYPE_SERVER_NT | SV_TYPE_DOMAIN_CTRL;
  if (role == "bdc") return base | SV_TYPE_SERVER | SV_TYPE_SERVER_NT | SV_TYPE_DOMAIN_BAKCTRL;
  node.Fail("role must be workstation, server, pdc or bdc, not \"" + role + "\"");
}

OxSimHost ReadHost(const Node& h, int64_t nowMillis) {
  h.ExpectObject({"name", "domain", "role", "type", "addresses", "comment", "version", "lanroot",
                  "loggedOnUsers", "unreachable", "sessions", "sessionPage", "netbios", "consoleUser", "hku",
                  "accounts", "faults"});
  OxSimHost host;
  host.name = h.At("name").Text(false);
  // FindHost strips leading backslashes and the index joins host and DNS name with a dot, so
  // either character in a computer name would make look-ups ambiguous.
  if (host.name.find(u'\\') != OxWString::npos || host.name.find(u'.') != OxWString::npos)
    h.At("name").Fail("a computer name has no backslash or dot");
  host.domain = h.Has("domain") ? h.At("domain").Text(false) : u"WORKGROUP";
  std::string role = h.Has("role") ? h.At("role").Text().ToUtf8() : "workstation";
  if (h.Has("role")) host.type = RoleType(h.At("role"));
  // Taken from the role and not from the type bits, so a "type" value does not change which host
  // is the primary.
  host.primary = role == "pdc";
  // Read after the role so that an explicit "type" replaces the role's bits completely; the two
  // are not combined.
  if (h.Has("type")) host.type = static_cast<uint32_t>(h.At("type").Number(0, 0xFFFFFFFFll, true));
  if (h.Has("addresses")) {
    for (const Node& a : h.At("addresses").Array(Limits::kMaxAddressesPerHost)) {
      uint32_t ip = 0;
      std::string text = a.Text().ToUtf8();
      if (!OxInetAddress::ParseDotted(text, ip) || ip == 0) a.Fail("\"" + text + "\" is not an IPv4 address (a.b.c.d)");
      host.addresses.push_back(ip);
    }
  }
  if (h.Has("comment")) host.comment = h.At("comment").Text();
  if (h.Has("version")) {
    // Array(2) refuses three or more items and the size check refuses none or one, so both parts
    // exist when they are read.
    auto parts = h.At("version").Array(2);
    if (parts.size() != 2) h.At("version").Fail("expected [major, minor]");
    host.versionMajor = static_cast<uint32_t>(parts[0].Number(0, 255));
    host.versionMinor = static_cast<uint32_t>(parts[1].Number(0, 255));
  }
  if (h.Has("lanroot")) host.lanroot = h.At("lanroot").Text();
  if (h.Has("loggedOnUsers")) host.loggedOnUsers = static_cast<uint32_t>(h.At("loggedOnUsers").Number(0, 100000));
  if (h.Has("unreachable")) host.unreachable = h.At("unreachable").Bool();
  if (h.Has("sessions")) {
    for (const Node& s : h.At("sessions").Array(Limits::kMaxSessionsPerHost)) {
      s.ExpectObject({"client", "user", "time", "idle"});
      OxSimSession session;
      session.client = s.At("client").Text(false);
      session.user = s.Has("user") ? s.At("user").Text() : OxWString();
      int64_t seconds = s.Has("time") ? s.At("time").Number(0, 0xFFFFFFFFll) : 0;
      // "time" is the session's age in seconds. With nowMillis 10000 and a time of 3 the session
      // opened at 7000; without "time" it opens at nowMillis. The largest age, about 4.3e12
      // milliseconds, fits easily in 64 bits.
      session.openedMillis = nowMillis - seconds * 1000;
      session.idleSeconds = s.Has("idle") ? static_cast<uint32_t>(s.At("idle").Number(0, 0xFFFFFFFFll)) : 0;
      host.sessions.push_back(std::move(session));
    }
  }
  // The minimum is 1 because 0 stands for no limit in the model; leaving the key out is the way to
  // get that.
  if (h.Has("sessionPage")) host.sessionPage = static_cast<uint32_t>(h.At("sessionPage").Number(1, 1'000'000));
  std::string nbName = host.name.ToUtf8();
  if (h.Has("netbios")) {
    host.netbios = ReadNetbios(h.At("netbios"));
  } else if (nbName.size() <= 15) {
    // Default names are the upper-case computer name with suffixes 0x20 and 0x00. A host name over
    // 15 bytes is still valid but gets an empty table unless the file lists "netbios".
    host.netbios = {NetbiosName(h.At("name"), Upper(host.name).ToUtf8(), 0x20, false),
                    NetbiosName(h.At("name"), Upper(host.name).ToUtf8(), 0x00, false)};
  }
  // A JSON null means the same as a missing key: nobody at the console. An empty string is
  // different, giving a user name that is empty but not null.
  if (h.Has("consoleUser") && !h.At("consoleUser").value().is_null()) {
    host.consoleUserNull = false;
    host.consoleUser = h.At("consoleUser").Text();
  }
  if (h.Has("hku")) {
    for (const Node& k : h.At("hku").Array(Limits::kMaxListItems)) {
      OxWString key = k.Text(false);
      if (key.find(u'\\') != OxWString::npos) k.Fail("a subkey name has no backslash");
      host.hku.push_back(key);
    }
  } else {
    // Used only when the key is missing; an empty "hku" array leaves the host with no subkeys.
    host.hku = {u".DEFAULT", u"S-1-5-18", u"S-1-5-19", u"S-1-5-20"};
  }
  if (h.Has("accounts")) host.accounts = ReadAccounts(h.At("accounts"), host.name);
  if (h.Has("faults")) host.faults = ReadFaults(h.At("faults"));
  return host;
}

OxSimDomain ReadDomain(const Node& d) {
  d.ExpectObject({"name", "dnsName", "workgroup", "users", "userPage", "serverEnumLimit", "dcName", "anyDcName",
                  "neighbourhood", "accounts", "faults"});
  OxSimDomain domain;
  domain.name = d.At("name").Text(false);
  // Keeps the NetBIOS name apart from the DNS name, which has its own field.
  if (domain.name.find(u'\\') != OxWString::npos || domain.name.find(u'.') != OxWString::npos)
    d.At("name").Fail("a domain's NetBIOS name has no backslash or dot (put the DNS name in dnsName)");
  if (d.Has("dnsName")) domain.dnsName = d.At("dnsName").Text();
  if (d.Has("workgroup")) domain.workgroup = d.At("workgroup").Bool();
  if (d.Has("users")) {
    for (const Node& u : d.At("users").Array(Limits::kMaxListItems)) domain.users.push_back(u.Text(false));
  }
  if (d.Has("userPage")) domain.userPage = static_cast<uint32_t>(d.At("userPage").Number(1, 1'000'000));
  if (d.Has("serverEnumLimit"))
    domain.serverEnumLimit = static_cast<uint32_t>(d.At("serverEnumLimit").Number(1, 1'000'000));
  if (d.Has("dcName")) domain.dcName = d.At("dcName").Text(false);
  if (d.Has("anyDcName")) domain.anyDcName = d.At("anyDcName").Text(false);
  if (d.Has("neighbourhood")) domain.inNeighbourhood = d.At("neighbourhood").Bool();
  if (d.Has("accounts")) domain.accounts = ReadAccounts(d.At("accounts"), domain.name);
  if (d.Has("faults")) domain.faults = ReadFaults(d.At("faults"));
  return domain;
}

// Domains are read before hosts because each host is checked against them, and the index is built
// once all hosts are in place. The first problem throws, leaving the model half filled for the
// caller to drop.
void ReadModel(const json& root, int64_t nowMillis, OxNetworkModel& model) {
  Node top(root, "");
  top.ExpectObject({"localComputer", "provider", "domains", "hosts"});
  if (top.Has("provider")) model.provider = top.At("provider").Text(false);
  std::set<OxWString> domainNames;
  if (top.Has("domains")) {
    for (const Node& d : top.At("domains").Array(Limits::kMaxListItems)) {
      model.domains.push_back(ReadDomain(d));
      const OxSimDomain& domain = model.domains.back();
      // NetBIOS and DNS names share one upper-case set because FindDomain matches either. With a
      // duplicate, the domain listed first would hide the later one.
      if (!domainNames.insert(Upper(domain.name)).second) d.At("name").Fail("domain listed twice");
      if (!domain.dnsName.empty() && !domainNames.insert(Upper(domain.dnsName)).second)
        d.At("dnsName").Fail("name already used by another domain");
    }
  }
  std::set<OxWString> hostNames;
  std::set<uint32_t> addresses;
  std::map<OxWString, std::string> primaries;
  if (top.Has("hosts")) {
    for (const Node& h : top.At("hosts").Array(Limits::kMaxHosts)) {
      model.hosts.push_back(ReadHost(h, nowMillis));
      const OxSimHost& host = model.hosts.back();
      if (!hostNames.insert(Upper(host.name)).second) h.At("name").Fail("host listed twice");
      // A host without "domain" belongs to WORKGROUP, and that name has to match a listed domain
      // like any other. The pointer stays valid because no domains are added in this loop.
      const OxSimDomain* domain = model.FindDomain(host.domain);
      if (!domain) h.At("domain").Fail("domain \"" + host.domain.ToUtf8() + "\" is not in /domains");
      bool controller = host.type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL);
      if (controller && domain->workgroup) h.At("domain").Fail("a workgroup has no controllers");
      // Maps each domain to the path of its primary so that a second one can be reported with the
      // place of the first, such as /hosts/0.
      if (host.primary && !primaries.emplace(Upper(domain->name), h.path()).second)
        h.At("role").Fail("domain already has a primary controller at " + primaries[Upper(domain->name)]);
      // One set covers all hosts, so each address appears once in the file and leads to a single
      // host in hostByAddress.
      for (size_t i = 0; i < host.addresses.size(); ++i)
        if (!addresses.insert(host.addresses[i]).second)
          h.At("addresses").At(i).Fail("address already belongs to another host");
    }
  }
  // Has to run after the last host is added and before the FindHost call below, which reads these
  // tables.
  model.BuildIndex();
  if (top.Has("localComputer")) {
    model.localComputer = top.At("localComputer").Text(false);
    if (!model.FindHost(model.localComputer)) top.At("localComputer").Fail("not a host of /hosts");
  }
}

// Line and column of a byte offset, for syntax errors.
std::string Position(std::string_view text, size_t offset) {
  // An error at the end of the text can point just past it, so the offset is clamped before it is
  // used in iterator arithmetic.
  offset = std::min(offset, text.size());
  size_t line = 1 + std::count(text.begin(), text.begin() + offset, '\n');
  // The search starts one byte before the offset, so a line break at the offset itself still
  // belongs to its own line. For a line break at 1 and an error at 14, the column is 13.
  size_t lastNl = text.rfind('\n', offset ? offset - 1 : 0);
  size_t column = lastNl == std::string_view::npos || offset == 0 ? offset + 1 : offset - lastNl;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

OxWString StripBackslashes(const OxWString& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == u'\\') ++i;
  return s.substr(i);
}

}  // namespace

// A call's own entry replaces "*" as a whole; the two are not merged. If "*" sets an error and
// "WMI" only a delay, WMI is delayed but does not fail.
const OxSimFault* OxSimFaults::For(const std::string& call) const {
  auto it = calls.find(call);
  if (it == calls.end()) it = calls.find("*");
  return it == calls.end() ? nullptr : &it->second;
}

// Stores positions in hosts and not pointers, so the tables stay right when the model is moved or
// copied. They must be rebuilt after hosts or their names, domains or addresses change.
void OxNetworkModel::BuildIndex() {
  hostByName.clear();
  hostByAddress.clear();
  for (size_t i = 0; i < hosts.size(); ++i) {
    const OxSimHost& h = hosts[i];
    hostByName.emplace(Upper(h.name), i);
    const OxSimDomain* d = FindDomain(h.domain);
    // Adds the full name as a second key: host "h" in a domain with DNS name "corp.example" is
    // also found as "H.CORP.EXAMPLE".
    if (d && !d->dnsName.empty()) hostByName.emplace(Upper(h.name + u"." + d->dnsName), i);
    for (uint32_t ip : h.addresses) hostByAddress.emplace(ip, i);
  }
}

// The pointer returned goes into hosts and is valid only while that vector stays unchanged.
const OxSimHost* OxNetworkModel::FindHost(const OxWString& nameOrAddress) const {
  OxWString name = StripBackslashes(nameOrAddress);
  if (name.empty()) name = localComputer;
  if (name.empty()) return nullptr;
  uint32_t ip = 0;
  // Text that parses as an address is looked up by address alone, with no second try as a name.
  if (OxInetAddress::ParseDotted(name.ToUtf8(), ip)) {
    auto it = hostByAddress.find(ip);
    return it == hostByAddress.end() ? nullptr : &hosts[it->second];
  }
  auto it = hostByName.find(Upper(name));
  return it == hostByName.end() ? nullptr : &hosts[it->second];
}

const OxSimDomain* OxNetworkModel::FindDomain(const OxWString& name) const {
  // A linear scan in file order. The check for an empty dnsName stops an empty search name from
  // matching a domain that has no DNS name.
  for (const OxSimDomain& d : domains)
    if (d.name.ICompare(name) == 0 || (!d.dnsName.empty() && d.dnsName.ICompare(name) == 0)) return &d;
  return nullptr;
}

bool OxNetworkModel::Resolve(const std::string& name, std::vector<uint32_t>& out) const {
  // An empty name is refused here because FindHost would answer it with the local computer.
  if (name.empty() || name.size() > 4 * Limits::kMaxStringChars) return false;
  const OxSimHost* host = FindHost(OxWString::FromUtf8(name));
  // A host without addresses counts as unknown to the resolver, and out is left as it was.
  if (!host || host->addresses.empty()) return false;
  out = host->addresses;
  return true;
}

bool OxParseNetworkFile(std::string_view text, const std::string& fileName, int64_t nowMillis, OxNetworkModel& out,
                        std::string& error) {
  // Checked before the parser starts, so an oversized text costs no parsing at all.
  if (text.size() > Limits::kMaxFileBytes) {
    error = fileName + ": file of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
            std::to_string(Limits::kMaxFileBytes) + " bytes";
    return false;
  }
  BoundedParse bounds;
  json root;
  try {
    // The parser takes its callback by value, so std::ref is needed: with a copy, bounds.Path() in
    // the handlers below would see no frames and report "/". Comments in the JSON text are
    // skipped.
    root = json::parse(text.begin(), text.end(), std::ref(bounds), /*allow_exceptions=*/true,
                       /*ignore_comments=*/true);
  } catch (const FileError& e) {
    error = fileName + ": " + e.path + ": " + e.what();
    return false;
  } catch (const json::parse_error& e) {
    // The library's message has its own prefix and position. It is cut to start at "syntax error",
    // and the path and the result of Position go in front. The library counts bytes from 1, hence
    // the subtraction.
    std::string what = e.what();
    size_t colon = what.find("syntax error");
    error = fileName + ": " + bounds.Path() + ": " + Position(text, e.byte ? e.byte - 1 : 0) + ": " +
            (colon == std::string::npos ? what : what.substr(colon));
    return false;
  } catch (const std::exception& e) {
    // Catches the parser's other exceptions, such as a number too large to represent. It has to
    // come last because FileError and parse_error derive from std::exception too.
    error = fileName + ": " + bounds.Path() + ": " + e.what();
    return false;
  }
  try {
    // The model is built in a local and moved to out only after every check has passed, so a
    // failed walk does not hand over a partial model.
    OxNetworkModel model;
    ReadModel(root, nowMillis, model);
    out = std::move(model);
  } catch (const FileError& e) {
    error = fileName + ": " + e.path + ": " + e.what();
    return false;
  } catch (const std::exception& e) {
    error = fileName + ": " + e.what();
    return false;
  }
  error.clear();
  return true;
}

}  // namespace oxwin
