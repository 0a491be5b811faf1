/*
 * Runs the session store through a database file of its own for each test. A test plays several
 * requests, each with its own manager and data object, so what one request leaves for another
 * passes through the file. The calls follow one order: open the manager, attach the data object to
 * it and to a user, create or load a context, change keys, then flush.
 */
#include "platform/cgi/OxCgiSession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxException.h"

namespace {

class OxCgiSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ::testing::TempDir() + "/ox_sessions_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    // A run that ended before TearDown may have left files behind, whose contexts would count
    // here.
    Remove();
  }
  void TearDown() override { Remove(); }
  void Remove() {
    // SQLite keeps its write-ahead log and shared memory beside the main file; removing a file
    // that does not exist fails harmlessly.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file_ + suffix).c_str());
  }
  // A new context of `user` with one key, as one request leaves it.
  std::string NewContext(const std::string& user, const std::string& key, const std::string& value) {
    // Declared before the data object, so it is destroyed after the object that was given its
    // address.
    OxSessionManager manager;
    manager.Open(file_);
    OxDataManager data;
    data.Attach(&manager, user);
    std::string id;
    data.Create(id, "C");
    manager.AddContextId(id, user, "C");
    data.Set(key, value);
    data.Flush();
    return id;
  }
  std::string file_;
};

TEST_F(OxCgiSessionTest, ContextSurvivesAndBelongsToItsUser) {
  const std::string id = NewContext("alice", "SendFile", "traffic <report>");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, NewContext("alice", "x", "y"));
  OxSessionManager manager;
  manager.Open(file_);
  OxDataManager alice, bob;
  alice.Attach(&manager, "alice");
  bob.Attach(&manager, "bob");
  ASSERT_TRUE(alice.Load(id));
  EXPECT_EQ(alice.Get("SendFile"), "traffic <report>");
  EXPECT_FALSE(bob.Load(id));
  EXPECT_TRUE(bob.GetIdentifier().empty());
  // One id of the right length that was never issued, one too short, one with a wrong last
  // character, and one with SQL quoting.
  for (const std::string bad : {std::string("00000000000000000000000000000000"), std::string("short"),
                                id.substr(0, 31) + "G", std::string("' OR 1=1 --")}) {
    EXPECT_FALSE(alice.Load(bad)) << bad;
  }
}

TEST_F(OxCgiSessionTest, IdleContextExpires) {
  // Must exist before the context is made, so that creation and expiry use the same manual clock.
  OxManualClockScope clock;
  const std::string id = NewContext("alice", "k", "v");
  OxClock::Advance((OxDataManager::kIdleSeconds + 1) * 1000);
  OxSessionManager manager;
  manager.Open(file_);
  OxDataManager data;
  data.Attach(&manager, "alice");
  EXPECT_FALSE(data.Load(id));
}

TEST_F(OxCgiSessionTest, ConcurrentRequestsMergeTheirKeys) {
  const std::string id = NewContext("alice", "start", "1");
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // `i` is copied because the loop goes on changing it; the captured references stay valid until
    // the joins below.
    threads.emplace_back([&, i] {
      OxSessionManager manager;
      manager.Open(file_);
      OxDataManager data;
      data.Attach(&manager, "alice");
      ASSERT_TRUE(data.Load(id));
      data.Set("k" + std::to_string(i), std::to_string(i));
      if (i == 0) data.Delete("start");
      data.Flush();
    });
  }
  for (auto& t : threads) t.join();
  OxSessionManager manager;
  manager.Open(file_);
  OxDataManager data;
  data.Attach(&manager, "alice");
  ASSERT_TRUE(data.Load(id));
  // One starting key plus eight new ones minus the deleted one leaves eight.
  EXPECT_EQ(data.GetAll().size(), static_cast<size_t>(kRequests));
  std::string start;
  EXPECT_FALSE(data.Get("start", start));
}

TEST_F(OxCgiSessionTest, ContextAndUserLimitsHold) {
  OxSessionManager manager;
  manager.Open(file_);
  OxDataManager data;
  data.Attach(&manager, "alice");
  std::string id;
  data.Create(id, "C");
  manager.AddContextId(id, "alice", "C");
  // `<=` sets one key more than the limit; the refusal is expected from Flush, not from Set.
  for (size_t i = 0; i <= OxDataManager::kMaxKeys; ++i) data.Set("k" + std::to_string(i), "v");
  EXPECT_THROW(data.Flush(), OxException);
  // The oldest contexts of a user give way; other users keep theirs.
  const std::string bobs = NewContext("bob", "k", "v");
  const std::string first = NewContext("alice", "k", "v");
  for (int i = 0; i < 100; ++i) NewContext("alice", "k", "v");
  OxDataManager alice, bob;
  alice.Attach(&manager, "alice");
  bob.Attach(&manager, "bob");
  EXPECT_FALSE(alice.Load(first));
  // Bob's context is older than `first`, so a limit counted across users would have removed it
  // earlier.
  EXPECT_TRUE(bob.Load(bobs));
}

}  // namespace
