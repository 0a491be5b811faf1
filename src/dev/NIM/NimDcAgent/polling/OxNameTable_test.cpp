/*
 * Runs the name table and a standard map through the same random puts and removals, then compares
 * them after each round by count, by single look-up and by batch look-up. Contents carry over
 * between rounds, so later rounds work on a table already shaped by earlier removals.
 */
#include "dev/NIM/NimDcAgent/polling/OxNameTable.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Random puts and removals against std::unordered_map: every name is found exactly
// when the reference holds it, with its address, through growth and removals that
// shift probe runs.
TEST(NameTable, AgreesWithAReferenceMap) {
  OxNameTable table;
  std::unordered_map<std::u16string, uint32_t> reference;
  // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  auto name = [](uint32_t i) { return makeWideString("WKS" + std::to_string(i)); };
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 500; ++i) {
      // 500 draws from 3000 names mix new names with repeats, which exercises both insertion and
      // replacement.
      const uint32_t n = random() % 3000;
      table.Put(name(n), n + round, 0);
      reference[name(n)] = n + round;
    }
    // Between 2 and 6, so each round removes a different share. Name 10 put in round 2 has address
    // 12: modulus 4 removes it, modulus 5 keeps it.
    const uint32_t modulus = 2 + random() % 5;
    const size_t removed = table.RemoveIf([&](const OxNameTable::Entry& e) { return e.address % modulus == 0; },
                                          [] { return false; });
    size_t expected = 0;
    for (auto it = reference.begin(); it != reference.end();) {
      if (it->second % modulus == 0) {
        it = reference.erase(it);
        ++expected;
      } else {
        ++it;
      }
    }
    ASSERT_EQ(removed, expected);
    ASSERT_EQ(table.Size(), reference.size());
    for (uint32_t n = 0; n < 3000; ++n) {
      const OxNameTable::Entry* e = table.Find(name(n));
      auto it = reference.find(name(n));
      ASSERT_EQ(e != nullptr, it != reference.end()) << n;
      if (e != nullptr) {
        ASSERT_EQ(e->address, it->second);
      }
    }
    // The batch look-up answers the same, each name under its own index.
    std::vector<OxWString> names;
    for (uint32_t n = 0; n < 3000; ++n) names.push_back(name(n));
    // The wider signed type leaves -1 free as "not found", as no 32-bit address can equal it.
    std::vector<int64_t> found(names.size(), -1);
    table.FindEach(names.size(), [&](size_t i) -> const OxWString& { return names[i]; },
                   [&](size_t i, const OxNameTable::Entry& e) {
                     // Fails if the same index is reported twice.
                     ASSERT_EQ(found[i], -1);
                     found[i] = e.address;
                   });
    for (uint32_t n = 0; n < 3000; ++n) {
      auto it = reference.find(name(n));
      ASSERT_EQ(found[n], it == reference.end() ? -1 : int64_t{it->second}) << n;
    }
  }
  EXPECT_EQ(table.Find(u""), nullptr);
}

}  // namespace
