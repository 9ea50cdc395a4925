/*
 * Checks PBKDF2 with HMAC-SHA1 against fixed vectors and against OpenSSL's PKCS5_PBKDF2_HMAC, then
 * checks the inputs it refuses and the repeated start of the OpenSSL holder. The vector tests go
 * through Kdf, which wants a 16-byte salt and an unlocked output buffer, or through
 * Pbkdf2HmacSha1, which takes raw pointers and other salt sizes. The comparison tests force one
 * implementation path after another with AllowShaExtensions and AllowVectorLanes. Those settings
 * outlive the call that makes them, so a scoped Restore object puts back the previous values
 * before the next path or test runs.
 */
#include "crypto/KeyDerivation.h"
#include "crypto/OpenSslInit.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "support/TestSupport.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <boost/numeric/conversion/cast.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using zel::CleanString;
using zel::MemoryBuffer;
using zel::test::ExpectError;

constexpr std::uint64_t kKdfMax = MemoryBuffer::kDefaultMaxCapacity;

// The salt of the fixed vectors: bytes 0x10 to 0x1f.
std::vector<unsigned char> FixedSalt() {
  std::vector<unsigned char> salt;
  // The bound is exclusive, so this gives 16 bytes, the one salt size the Kdf calls here succeed
  // with; RefusedInputs shows 15 and 17 turned down.
  for (unsigned char b = 0x10; b < 0x20; ++b) {
    salt.push_back(b);
  }
  return salt;
}

// Puts raw bytes through the same ToHexString that renders the Kdf outputs, so both sides of a
// comparison are text in one format and a failure prints readable digits.
std::string Hex(const unsigned char* data, std::size_t size) {
  return MemoryBuffer(data, size, true, kKdfMax, false).ToHexString();
}

// Expected values computed with python3 hashlib.pbkdf2_hmac('sha1', ...) and checked with
// `openssl kdf -keylen 32 -kdfopt digest:SHA1 ... PBKDF2`.
TEST(KeyDerivationTest, ItemKeysMatchIndependentVectors) {
  struct Row {
    const char* name;
    std::string password;
    std::uint64_t iterations;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"empty password", "", 10000, "f1b6e9eb689a14f67c14c20990284715f2dcc2489157ae425de0317803b20e4e"},
      {"short password", "password", 10000, "567da1d2b62838c40bcaf873700928a30e06bff58a96989078014c3ffb757780"},
      {"password of one block", std::string(64, 'p'), 10000,
       "5804b4a262debea48c861c55c1422bd567f1a0e7baf89592e8b868cf3923bb05"},
      {"password longer than a block is hashed first",
       "correct horse battery staple, and then some more to pass one block of sixty-four bytes", 10000,
       "700c4da625b2ea7ead189bbd4b652ee55f56d558cd57a755c29d26de6529e8d0"},
      {"the default count", "password", zel::crypto::KDF_DEFAULT_ITERATIONS,
       "9397a0dcbbb2338168dabfdfc5c079a31fa452d6a032799f62ee3f1acc7b53df"},
  };
  const std::vector<unsigned char> salt = FixedSalt();
  const MemoryBuffer saltBuffer(salt.data(), salt.size(), true, kKdfMax, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CleanString password(row.password.data(), row.password.size());
    // Each derivation needs a fresh buffer: Kdf refuses a locked output, and after a successful
    // call the buffer reports 32 locked bytes, so reusing it for the next call would fail.
    MemoryBuffer out(512, kKdfMax, true);
    zel::crypto::Kdf(password, salt.data(), salt.size(), out, 32, row.iterations);
    EXPECT_EQ(out.GetLockedSize(), 32u);
    EXPECT_EQ(out.ToHexString(), row.expected);

    // The overloads over a salt buffer and with the default count give the same bytes.
    MemoryBuffer viaBuffer(512, kKdfMax, true);
    zel::crypto::Kdf(password, saltBuffer, viaBuffer, 32, row.iterations);
    EXPECT_EQ(viaBuffer.ToHexString(), row.expected);
    // The overload without a count can only match a row whose expected bytes were computed with
    // the default count; for the 10000 rows it would rightly differ unless that were the default.
    if (row.iterations == zel::crypto::KDF_DEFAULT_ITERATIONS) {
      MemoryBuffer viaDefault(512, kKdfMax, true);
      zel::crypto::Kdf(password, salt.data(), salt.size(), viaDefault, 32);
      EXPECT_EQ(viaDefault.ToHexString(), row.expected);
    }
  }
}

// Calls Pbkdf2HmacSha1 directly because these salts are 4, 36 and 5 bytes long, which Kdf would
// refuse.
TEST(KeyDerivationTest, Rfc6070Vectors) {
  struct Row {
    std::string password;
    std::string salt;
    std::uint64_t iterations;
    const char* expected;
  };
  // The last row gives explicit lengths of 9 and 5 so that the embedded zero bytes stay in. Built
  // from the bare literals, the strings would end at "pass" and "sa" and the expected value would
  // not match.
  const std::vector<Row> rows = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.password + " " + std::to_string(row.iterations));
    // Two hexadecimal digits stand for one byte, so the expected text also sets the output length:
    // 40 digits ask for 20 bytes, 50 for 25 and 32 for 16. The 25-byte row needs a second 20-byte
    // SHA-1 block, of which 5 bytes are used.
    const std::size_t size = std::string(row.expected).size() / 2;
    std::vector<unsigned char> out(size);
    ASSERT_TRUE(zel::crypto::Pbkdf2HmacSha1(CleanString(row.password.data(), row.password.size()),
                                            reinterpret_cast<const unsigned char*>(row.salt.data()), row.salt.size(),
                                            row.iterations, out.data(), out.size()));
    EXPECT_EQ(Hex(out.data(), out.size()), row.expected);
  }
}

// Every output length (partial last blocks, odd block counts) and password length around the block size agree
// with OpenSSL's own PBKDF2, on the processor's SHA instructions (where it has them) and on the portable path.
TEST(KeyDerivationTest, AgreesWithOpenSsl) {
  const std::vector<unsigned char> salt = FixedSalt();
  for (const bool shaExtensions : {true, false}) {
    SCOPED_TRACE(shaExtensions ? "SHA instructions allowed" : "portable path");
    // AllowShaExtensions hands back the setting it replaces, and the destructor reinstates it at
    // the end of each pass. That also covers a failed ASSERT, which returns from the test early.
    struct Restore {
      bool previous;
      ~Restore() { zel::crypto::detail::AllowShaExtensions(previous); }
    } restore{zel::crypto::detail::AllowShaExtensions(shaExtensions)};
    // HMAC-SHA1 has a 64-byte block: keys of 0, 1 and 63 bytes are padded with zeros, 64 is used
    // as it stands, and 65 and 200 are hashed first.
    for (const std::size_t passwordSize : {0u, 1u, 63u, 64u, 65u, 200u}) {
      // PBKDF2 output comes in 20-byte blocks here: 19 is cut from one block, 21 takes one byte of
      // a second, 32 takes 12 bytes of a second, 41 needs three blocks and 64 needs four.
      for (const std::size_t outSize : {1u, 19u, 20u, 21u, 32u, 41u, 64u}) {
        SCOPED_TRACE(std::to_string(passwordSize) + " password bytes, " + std::to_string(outSize) + " out");
        std::string text;
        for (std::size_t i = 0; i < passwordSize; ++i) {
          // The cast keeps the low eight bits. At i = 73 the value is 512, which becomes a zero
          // byte, so the 200-byte password holds a zero in the middle and must be passed with its
          // size, not as a terminated string.
          text.push_back(static_cast<char>(i * 7 + 1));
        }
        std::vector<unsigned char> expected(outSize);
        // OpenSSL returns 1 on success. The count of 37 has to equal the one given to Kdf below,
        // or the two results could not agree.
        ASSERT_EQ(
            1, PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt.data(), static_cast<int>(salt.size()),
                                 37, EVP_sha1(), static_cast<int>(outSize), expected.data()));
        MemoryBuffer out(512, kKdfMax, true);
        zel::crypto::Kdf(CleanString(text.data(), text.size()), salt.data(), salt.size(), out, outSize, 37);
        EXPECT_EQ(out.ToHexString(), Hex(expected.data(), expected.size()));
      }
    }
  }
}

// A batch gives every key the bytes a derivation of its own gives, whatever the count (partial vector passes,
// chains left over for the SHA instructions), on every path: 16 and 8 vector lanes, none, and the portable one.
TEST(KeyDerivationTest, BatchesAgreeWithSingleDerivations) {
  struct Row {
    const char* name;
    std::size_t lanes;
    bool shaExtensions;
  };
  const std::vector<Row> rows = {{"sixteen lanes", 16, true},
                                 {"eight lanes", 8, true},
                                 {"SHA instructions only", 0, true},
                                 {"portable path", 0, false}};
  // A short password; the text of a volume master key, 64 characters, exactly the HMAC block (used as it stands,
  // neither hashed nor padded); one character more, which HMAC hashes first.
  const std::string masterKeyText = "9f8f60264a92a01d2fe69c38d4d41e0760795e47a187fcc9762d21e1f6ef75f2";
  ASSERT_EQ(masterKeyText.size(), 64u);
  for (const std::string& text : {std::string("a volume password"), masterKeyText, masterKeyText + "x"}) {
    SCOPED_TRACE(std::to_string(text.size()) + "-byte password");
    const CleanString password(text.c_str());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // The braces below fill the members in declaration order, lanes first and then sha, each
      // with the previous setting returned by its call. Keep the two orders in step when adding a
      // switch.
      struct Restore {
        std::size_t lanes;
        bool sha;
        ~Restore() {
          zel::crypto::detail::AllowVectorLanes(lanes);
          zel::crypto::detail::AllowShaExtensions(sha);
        }
      } restore{zel::crypto::detail::AllowVectorLanes(row.lanes),
                zel::crypto::detail::AllowShaExtensions(row.shaExtensions)};
      // With 20-byte outputs each key needs one block, so 9 keys are one more than eight lanes
      // hold and 17 are one more than sixteen. Longer outputs multiply the work: 17 keys of 41
      // bytes need 51 blocks.
      for (const std::size_t count : {1u, 2u, 3u, 5u, 8u, 9u, 17u}) {
        for (const std::size_t outSize : {20u, 32u, 41u}) {
          SCOPED_TRACE(std::to_string(count) + " keys of " + std::to_string(outSize) + " bytes");
          std::vector<std::vector<unsigned char>> salts(count, std::vector<unsigned char>(16));
          std::vector<std::vector<unsigned char>> keys(count, std::vector<unsigned char>(outSize));
          std::vector<const unsigned char*> saltPointers;
          std::vector<unsigned char*> keyPointers;
          for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t b = 0; b < 16; ++b) {
              // The first byte, i * 31 modulo 256, differs for each of up to 17 keys, so a result
              // written to the wrong key's place shows up as a mismatch.
              salts[i][b] = static_cast<unsigned char>(i * 31 + b);
            }
            // The pointers stay valid because both outer vectors were created at full size;
            // growing them or resizing an inner vector after this point could leave the pointers
            // dangling.
            saltPointers.push_back(salts[i].data());
            keyPointers.push_back(keys[i].data());
          }
          ASSERT_TRUE(zel::crypto::Pbkdf2HmacSha1Batch(password, saltPointers.data(), 16, count, 53, keyPointers.data(),
                                                       outSize));
          for (std::size_t i = 0; i < count; ++i) {
            std::vector<unsigned char> expected(outSize);
            ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salts[i].data(), 16, 53,
                                           EVP_sha1(), static_cast<int>(outSize), expected.data()));
            EXPECT_EQ(Hex(keys[i].data(), outSize), Hex(expected.data(), outSize)) << "key " << i;
          }
        }
      }
      // A stop flag left clear changes nothing; one that is set cuts the batch short, on every path. Past 64
      // iterations, where the flag is looked at.
      std::atomic<bool> stop{false};
      for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "with a clear stop flag");
        // The flag is set before the call on the same thread, so the stopped pass does not depend
        // on timing.
        stop = stopped;
        constexpr std::size_t kCount = 3;
        std::vector<std::vector<unsigned char>> salts(kCount, std::vector<unsigned char>(16, 7));
        std::vector<std::vector<unsigned char>> keys(kCount, std::vector<unsigned char>(32));
        std::vector<const unsigned char*> saltPointers;
        std::vector<unsigned char*> keyPointers;
        for (std::size_t i = 0; i < kCount; ++i) {
          // The salts are otherwise all sevens; this byte makes the three keys differ.
          salts[i][0] = static_cast<unsigned char>(i);
          saltPointers.push_back(salts[i].data());
          keyPointers.push_back(keys[i].data());
        }
        EXPECT_EQ(zel::crypto::Pbkdf2HmacSha1Batch(password, saltPointers.data(), 16, kCount, 600, keyPointers.data(),
                                                   32, &stop),
                  !stopped);
        // A stopped batch returns false and its keys are not compared, so the check runs only for
        // the pass that finished.
        for (std::size_t i = 0; i < kCount && !stopped; ++i) {
          std::vector<unsigned char> expected(32);
          ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salts[i].data(), 16, 600,
                                         EVP_sha1(), 32, expected.data()));
          EXPECT_EQ(Hex(keys[i].data(), 32), Hex(expected.data(), 32)) << "key " << i;
        }
      }
    }
  }
  const CleanString password("a volume password");
  std::vector<unsigned char> unused(32);
  unsigned char* out = unused.data();
  const unsigned char* salt = unused.data();
  // The batch function reports a zero key count or zero iterations by returning false, whereas Kdf
  // raises AssertFailed for zero iterations. One buffer can serve as both salt and output because
  // both calls are expected to be refused.
  EXPECT_FALSE(zel::crypto::Pbkdf2HmacSha1Batch(password, &salt, 16, 0, 10, &out, 32));
  EXPECT_FALSE(zel::crypto::Pbkdf2HmacSha1Batch(password, &salt, 16, 1, 0, &out, 32));
}

TEST(KeyDerivationTest, RefusedInputs) {
  // Seventeen bytes cover the largest saltSize in the table, so no row describes more salt than
  // exists.
  const std::vector<unsigned char> salt(17, 0x5a);
  const CleanString password("password");
  struct Row {
    const char* name;
    std::uint64_t saltSize;
    std::uint64_t outSize;
    std::uint64_t iterations;
    bool lockOutput;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"salt of 15 bytes", 15, 32, 10, false, "saltSize"}, {"salt of 17 bytes", 17, 32, 10, false, "saltSize"},
      {"no iterations", 16, 32, 0, false, "0 != error"},   {"no output", 16, 0, 10, false, "0 != error"},
      {"locked output", 16, 32, 10, true, "!mLocked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryBuffer out(512, kKdfMax, true);
    if (row.lockOutput) {
      out.Lock(4, 0);
    }
    ExpectError([&] { zel::crypto::Kdf(password, salt.data(), row.saltSize, out, row.outSize, row.iterations); },
                zel::ExCode::AssertFailed, row.message);
    if (row.lockOutput) {
      EXPECT_EQ(out.GetLockedSize(), 4u);  // nothing derived into it
    }
  }
  MemoryBuffer out(512, kKdfMax, true);
  // The count 2^40 does not fit in 32 bits, and the failure surfaces as Boost's conversion
  // exception instead of an AssertFailed error, so it cannot be a row of the table above. The
  // other arguments are valid, which leaves the count as the only cause.
  EXPECT_THROW(zel::crypto::Kdf(password, salt.data(), 16, out, 32, 1ull << 40), boost::numeric::bad_numeric_cast);
}

TEST(OpenSslInitTest, StartsOnceWhateverTheCaller) {
  // The process-wide holder has started the library before the tests run.
  ASSERT_TRUE(zel::OpenSslInit::IsInitialized());
  const zel::OpenSslInit* first = zel::OpenSslInit::GetInstance();
  ASSERT_NE(first, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The library is already started, so these concurrent calls must leave the existing instance
    // in place; the final comparison checks that its address has not changed.
    threads.emplace_back([] { zel::OpenSslInit::Initialize(); });
  }
  for (std::thread& thread : threads) {
    // Joining comes before the comparison so that every Initialize call has returned, and a
    // std::thread destroyed while still joinable would terminate the process.
    thread.join();
  }
  EXPECT_EQ(zel::OpenSslInit::GetInstance(), first);
}

}  // namespace
