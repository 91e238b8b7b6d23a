/*
 * Checks how relay targets are keyed and recorded. targetKey joins server and port with one colon.
 * fixedTokenHandler always resolves to its own target, whatever the request. LIST::GetProxy gets
 * or creates one shared record per joined key. Records are compared by pointer identity and
 * counted in List, including when many threads ask for a new key at the same moment.
 */
#include <barrier>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.hpp"

namespace corvane {
namespace {

TEST(TargetKey, ServerColonPortUnchanged) {
  // No bracketing or checking, so ("a:b", "c") and ("a", "b:c") both give "a:b:c".
  EXPECT_EQ(targetKey("10.0.0.5", "5901"), "10.0.0.5:5901");
  EXPECT_EQ(targetKey("", ""), ":");
  EXPECT_EQ(targetKey("[::1]", "5901"), "[::1]:5901");
  EXPECT_EQ(targetKey("a:b", "c"), "a:b:c");
}

TEST(FixedTokenHandler, NamesItsTargetWhateverTheRequest) {
  // Calling it returns an address and an error; the request it is given is not looked at.
  const fixedTokenHandler resolve{"vnc.example", "05901"};
  http::Request plain;
  http::Request other;
  other.path = "/wendle/elsewhere/1/x";
  other.headers.push_back({"Host", "elsewhere:1"});
  for (const http::Request* req : {&plain, &other}) {
    auto [addr, err] = resolve(*req);
    EXPECT_EQ(addr, "vnc.example:05901");
    EXPECT_FALSE(err);
  }
}

class Registry : public ::testing::Test {
 protected:
  // A fresh, empty registry for each test.
  LIST registry;
};

TEST_F(Registry, SameTextsGetTheSameRecord) {
  // The first call creates the record and later calls with the same texts return that same
  // pointer.
  std::shared_ptr<wendle::Proxy> first = registry.GetProxy("127.0.0.1", "5901");
  std::shared_ptr<wendle::Proxy> second = registry.GetProxy("127.0.0.1", "5901");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(registry.List.size(), 1u);
  EXPECT_EQ(registry.List.at("127.0.0.1:5901"), first);
}

struct KeyPair {
  std::string name;
  std::string serverA, portA, serverB, portB;
  bool shared;
};

void PrintTo(const KeyPair& p, std::ostream* os) {
  *os << p.name;
}

class RegistryKeys : public Registry, public ::testing::WithParamInterface<KeyPair> {};

// Keys compare byte for byte: no case folding and no reading of the port as
// a number; only texts that join to the same key share a record.
TEST_P(RegistryKeys, RecordsFollowTheJoinedText) {
  const KeyPair& p = GetParam();
  std::shared_ptr<wendle::Proxy> a = registry.GetProxy(p.serverA, p.portA);
  std::shared_ptr<wendle::Proxy> b = registry.GetProxy(p.serverB, p.portB);
  // Compares pointers, not record contents.
  EXPECT_EQ(a == b, p.shared);
  // Two different keys leave two entries, and a shared key leaves one.
  EXPECT_EQ(registry.List.size(), p.shared ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryKeys,
    ::testing::Values(KeyPair{"LetterCase", "Host", "5901", "host", "5901", false},
                      KeyPair{"LeadingZero", "host", "05901", "host", "5901", false},
                      KeyPair{"TrailingBlank", "host ", "5901", "host", "5901", false},
                      KeyPair{"ColonInsideATextJoinsAlike", "a:b", "c", "a", "b:c", true},
                      KeyPair{"EmptyTexts", "", "", "", "", true}),
    [](const auto& info) { return info.param.name; });

TEST(RegistryAcrossThreads, ManyAskingForOneNewKeyGetOneRecord) {
  LIST registry;
  constexpr int kThreads = 16;
  // Releases all 16 threads together so their first lookups of the new key overlap.
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<wendle::Proxy>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread also creates its own key, 6000 + i, so that 16 other entries are added while
      // the shared key is looked up.
      got[i] = registry.GetProxy("10.1.2.3", "5901");
      // Other keys at the same time, so that the map grows under the lookups.
      registry.GetProxy("10.1.2.3", std::to_string(6000 + i));
    });
  }
  for (std::thread& t : threads) t.join();

  // A single distinct pointer means every thread got the same record.
  const std::set<std::shared_ptr<wendle::Proxy>> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  // Reads List while holding listLock, the mutex kept beside it.
  std::lock_guard lock(registry.listLock);
  // The shared key plus 16 per-thread keys: 17 entries.
  EXPECT_EQ(registry.List.size(), 1u + kThreads);
  EXPECT_EQ(registry.List.at("10.1.2.3:5901"), *distinct.begin());
}

}  // namespace
}  // namespace corvane
