/*
 * Checks a holder that keeps text in a protected form and hands out plaintext copies on request,
 * and a generator that fills memory buffers with random bytes. A clean string goes in through a
 * constructor, assignment or Set, comes back through Get or ToCleanString, and is turned into
 * ordinary text by PlainText for comparison. The protected form itself is examined by calling the
 * static encrypt and decrypt steps on raw buffers, where the caller has to carry the length. The
 * tests share no state, so they can run in any order.
 */
#include "crypto/Random.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zel::test::PlainText;

using zel::CleanString;
using zel::MemoryBuffer;
using zel::SecureString;

constexpr std::uint64_t kSecureMax = MemoryBuffer::kDefaultMaxCapacity;

TEST(SecureStringTest, SetGetAndClear) {
  SecureString secret;
  EXPECT_TRUE(secret.IsEmpty());
  EXPECT_EQ(PlainText(secret.Get()), "");

  secret.Set(CleanString("first password"));
  EXPECT_TRUE(secret.NotEmpty());
  EXPECT_EQ(secret.GetLength(), 14u);
  EXPECT_EQ(PlainText(secret.Get()), "first password");

  // Re-setting replaces the secret; a shorter one leaves nothing of the longer behind.
  secret = CleanString("second");
  EXPECT_EQ(PlainText(secret.ToCleanString()), "second");

  // Zero bytes and bytes above 0x7F are part of the secret.
  const CleanString binary("a\0b\xFF", 4);
  secret.Set(binary);
  EXPECT_EQ(PlainText(secret.Get()), std::string("a\0b\xFF", 4));

  // The output starts with text so that reading an empty secret must overwrite it; a Get that
  // returned early would leave the stale text in place.
  CleanString out("stale text");
  secret.Set(CleanString());
  EXPECT_TRUE(secret.IsEmpty());
  secret.Get(out);
  EXPECT_TRUE(out.empty());

  secret.Set(CleanString("held"));
  secret.Clear();
  EXPECT_TRUE(secret.IsEmpty());
  // Clearing an already empty secret is allowed and changes nothing.
  secret.Clear();
  EXPECT_TRUE(secret.IsEmpty());
}

TEST(SecureStringTest, SetFromCStringWarns) {
  zel::test::LogCapture capture;
  SecureString secret;
  secret.Set("from a literal");
  EXPECT_EQ(PlainText(secret.Get()), "from a literal");
  // The whole list is compared, so the single call to Set must log this warning exactly once.
  EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{"Setting SecureString from c-string."});
}

TEST(SecureStringTest, CopiesAreIndependent) {
  SecureString original(CleanString("shared secret"));
  SecureString copy(original);
  SecureString assigned;
  assigned = original;
  EXPECT_EQ(PlainText(copy.Get()), "shared secret");
  EXPECT_EQ(PlainText(assigned.Get()), "shared secret");

  // Changing one copy and clearing the other would show up in the original if they shared storage.
  copy.Set(CleanString("changed"));
  assigned.Clear();
  EXPECT_EQ(PlainText(original.Get()), "shared secret");
  assigned = assigned;  // self-assignment keeps what is held
  original = original;
  EXPECT_EQ(PlainText(original.Get()), "shared secret");
}

TEST(SecureStringTest, Comparisons) {
  const SecureString a(CleanString("same text"));
  const SecureString b(CleanString("same text"));
  // Differs from the others only in the case of its last letter, so a comparison that stops early
  // would take it for equal.
  const SecureString c(CleanString("same texT"));
  const SecureString empty;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a != c);
  EXPECT_TRUE(a != empty);
  EXPECT_TRUE(empty == SecureString());

  EXPECT_TRUE(a == std::string("same text"));
  // A prefix, 8 characters against 9, must not count as equal.
  EXPECT_FALSE(a == std::string("same tex"));
  EXPECT_TRUE(std::string("same text") == a);
  EXPECT_FALSE(std::string("other") == a);
}

// The free comparison of a std::string with a secret is bounded: texts that agree beyond 4096 characters throw.
TEST(SecureStringTest, BoundedComparisonWithString) {
  struct Row {
    const char* name;
    std::size_t length;
    bool sameText;
    bool throws;
    bool equal;
  };
  // The lengths lie on both sides of the 4096 bound. The value of equal is not looked at in a row
  // that throws.
  const std::vector<Row> rows = {
      {"4000 equal", 4000, true, false, true},
      {"4000 differing at the end", 4000, false, false, false},
      {"5000 equal", 5000, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text(row.length, 'z');
    std::string other = text;
    if (!row.sameText) {
      // Puts the only difference at index 3999, so the comparison must go through the whole text
      // to find it.
      other.back() = 'y';
    }
    const SecureString secret{CleanString(other)};
    if (row.throws) {
      EXPECT_THROW((void)(text == secret), std::length_error);
    } else {
      EXPECT_EQ(text == secret, row.equal);
    }
  }
}

// A secret written to a stream (a log line) shows a redaction, never the plaintext.
TEST(SecureStringTest, StreamOutputIsRedacted) {
  std::ostringstream out;
  out << SecureString(CleanString("hunter2")) << " / " << SecureString();
  EXPECT_EQ(out.str(), "[secret, 7 bytes] / [secret, 0 bytes]");
}

// The protected form is as long as the plaintext, is not the plaintext, is the same for the same plaintext within
// the run, and reads back.
TEST(SecureStringTest, ProtectedFormInPlace) {
  const CleanString plaintext("seventeen bytes!!");
  ASSERT_EQ(plaintext.size(), 17u);
  // Prefilled with 32 markers so that the test can tell which bytes encryption touches: 17 are
  // written, 15 must survive.
  MemoryBuffer first(std::string(32, '#'), false, true);
  MemoryBuffer second(MemoryBuffer::kInlineCapacity, kSecureMax, true);
  SecureString::EncryptMemory(plaintext, first);
  SecureString::EncryptMemory(plaintext, second);
  // Encryption leaves the buffer unlocked, so the reads below name their length and offset instead
  // of relying on a locked size.
  EXPECT_FALSE(first.IsLocked());
  EXPECT_NE(first.ToString(17, 0), PlainText(plaintext));
  EXPECT_EQ(first.ToString(17, 0), second.ToString(17, 0));
  // The arguments are length, then offset: bytes 17 to 31 must still be markers.
  EXPECT_EQ(first.ToString(15, 17), std::string(15, '#'));

  // Longer than the 17 bytes to come, so a leftover tail would make the comparison fail.
  CleanString back("previous contents that are longer");
  SecureString::DecryptMemory(first, 17, back);
  EXPECT_EQ(PlainText(back), PlainText(plaintext));
}

TEST(SecureStringTest, ConcurrentUse) {
  SecureString shared(CleanString("read by every thread"));
  constexpr int kThreads = 4;
  // Holds the threads back until all four have arrived, so that their 200 rounds overlap instead
  // of running one after another.
  std::latch start(kThreads);
  // Each thread writes only its own element, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because it changes while threads start. The other locals can
    // be captured by reference since the threads are joined before these go out of scope.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        const CleanString mine("thread " + std::to_string(t) + " value " + std::to_string(i));
        const SecureString own(mine);
        if (own.Get() != mine || PlainText(shared.Get()) != "read by every thread") {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(RandomTest, FillsAndLocks) {
  MemoryBuffer a(MemoryBuffer::kInlineCapacity, kSecureMax, true);
  MemoryBuffer b(MemoryBuffer::kInlineCapacity, kSecureMax, true);
  zel::crypto::GetRandomBytes(a, 16);
  zel::crypto::GetRandomBytes(b, 16);
  EXPECT_TRUE(a.IsLocked());
  EXPECT_EQ(a.GetLockedSize(), 16u);
  // Two independent 16-byte results are equal with a chance of 1 in 2^128, so a match here means
  // the generator repeated itself.
  EXPECT_NE(a.ToString(), b.ToString());

  MemoryBuffer large(MemoryBuffer::kInlineCapacity, kSecureMax, true);
  zel::crypto::GetRandomBytes(large, 1000);
  EXPECT_EQ(large.GetLockedSize(), 1000u);

  EXPECT_THROW(zel::crypto::GetRandomBytes(a, 16), zel::Exception);  // a locked buffer is not refilled
}

}  // namespace
