#include "crypto/KeyDerivation.h"

#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"

// The derivation runs the SHA-1 compression function directly on pre-padded blocks from the two HMAC pad states,
// which is what makes it fast: on the processor's SHA instructions where it has them, otherwise on OpenSSL's
// SHA1_Transform (deprecated in OpenSSL 3, but EVP has no block-level entry point). Batches of keys go further:
// each output block of each key is an independent chain of iterations, and the vector units run 16 (AVX-512) or 8
// (AVX2) of them in the lanes of one register, several times the throughput of the SHA instructions on two chains.
// The bytes are those of PKCS5_PBKDF2_HMAC with SHA-1; the tests hold every path to RFC 6070 and to OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/numeric/conversion/cast.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zel {
namespace crypto {
namespace {

constexpr std::size_t kBlockSize = 64;  // SHA-1 input block
constexpr std::size_t kDigestSize = 20;
constexpr std::size_t kDigestWords = 5;
// After the 64-byte pad block every later HMAC message is one 20-byte digest: 84 bytes, 672 bits.
constexpr std::uint32_t kDigestMessageBits = (kBlockSize + kDigestSize) * 8;

// Whether a derivation that may be cut short was asked to stop: looked at every 64 iterations, so that the check
// costs nothing beside the compressions and a stop ends a batch within about a 150th of its work.
inline bool StopAsked(std::uint64_t iteration, const std::atomic<bool>* stop) {
  return (iteration & 63u) == 0 && stop != nullptr && stop->load(std::memory_order_relaxed);
}

using DigestWords = std::uint32_t[kDigestWords];

std::atomic<bool> gShaExtensionsAllowed{true};
std::atomic<std::size_t> gVectorLanesAllowed{16};

void StoreBigEndian(std::uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

std::uint32_t LoadBigEndian(const unsigned char* in) {
  return (static_cast<std::uint32_t>(in[0]) << 24) | (static_cast<std::uint32_t>(in[1]) << 16) |
         (static_cast<std::uint32_t>(in[2]) << 8) | static_cast<std::uint32_t>(in[3]);
}

void StoreState(const SHA_CTX& state, unsigned char* out) {
  StoreBigEndian(state.h0, out);
  StoreBigEndian(state.h1, out + 4);
  StoreBigEndian(state.h2, out + 8);
  StoreBigEndian(state.h3, out + 12);
  StoreBigEndian(state.h4, out + 16);
}

// A block whose first 20 bytes take a digest and whose rest is the fixed padding of an 84-byte message.
void PrepareDigestBlock(unsigned char* block) {
  std::memset(block, 0, kBlockSize);
  block[kDigestSize] = 0x80;
  block[kBlockSize - 2] = static_cast<unsigned char>(kDigestMessageBits >> 8);
  block[kBlockSize - 1] = static_cast<unsigned char>(kDigestMessageBits);
}

// Iterations 2..c of one output block on OpenSSL's compression function: two compressions per iteration from the
// saved pad states. sum holds U1 on entry and the block's result on return.
void IterateWithOpenSsl(const SHA_CTX& inner, const SHA_CTX& outer, DigestWords& sum, std::uint64_t iterations,
                        const std::atomic<bool>* stop) {
  unsigned char innerBlock[kBlockSize];
  unsigned char outerBlock[kBlockSize];
  PrepareDigestBlock(innerBlock);
  PrepareDigestBlock(outerBlock);
  for (std::size_t w = 0; w < kDigestWords; ++w) {
    StoreBigEndian(sum[w], innerBlock + 4 * w);
  }
  SHA_CTX work;
  for (std::uint64_t i = 1; i < iterations && !StopAsked(i, stop); ++i) {
    work = inner;
    SHA1_Transform(&work, innerBlock);
    StoreState(work, outerBlock);
    work = outer;
    SHA1_Transform(&work, outerBlock);
    StoreState(work, innerBlock);
    sum[0] ^= work.h0;
    sum[1] ^= work.h1;
    sum[2] ^= work.h2;
    sum[3] ^= work.h3;
    sum[4] ^= work.h4;
  }
  OPENSSL_cleanse(innerBlock, sizeof(innerBlock));
  OPENSSL_cleanse(outerBlock, sizeof(outerBlock));
  OPENSSL_cleanse(&work, sizeof(work));
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZEL_KDF_SHA_EXTENSIONS 1

// The same iterations on the processor's SHA instructions, two output blocks at a time: the two chains are
// independent, so their instructions overlap and hide each other's latency. The digest words stay in registers
// in the order the instructions use, so a digest becomes the next message without any byte swapping.
#define ZEL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define ZEL_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

bool HasShaExtensions() {
  // Asked of CPUID directly: both compilers have <cpuid.h>, while not every one knows "sha" as a CPU feature name.
  static const bool supported = [] {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
      return false;
    }
    const bool vectorUnits = (ecx & bit_SSE4_1) != 0 && (ecx & bit_SSSE3) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
      return false;
    }
    return vectorUnits && (ebx & bit_SHA) != 0;
  }();
  return supported && gShaExtensionsAllowed.load(std::memory_order_relaxed);
}

// Rounds 4*I .. 4*I+3 of N interleaved compressions, with the message schedule steps that fall due there.
template <int I, int N>
ZEL_SHA_INLINE void ShaRounds(__m128i (&abcd)[N], __m128i (&saved)[N], __m128i (&msg)[N][4],
                              const __m128i (&eInit)[N]) {
  for (int l = 0; l < N; ++l) {
    __m128i e;
    if constexpr (I == 0) {
      e = _mm_add_epi32(eInit[l], msg[l][0]);
    } else {
      e = _mm_sha1nexte_epu32(saved[l], msg[l][I % 4]);
    }
    saved[l] = abcd[l];
    if constexpr (I >= 3 && I <= 18) {
      msg[l][(I + 1) % 4] = _mm_sha1msg2_epu32(msg[l][(I + 1) % 4], msg[l][I % 4]);
    }
    abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e, I / 5);
    if constexpr (I >= 1 && I <= 16) {
      msg[l][(I - 1) % 4] = _mm_sha1msg1_epu32(msg[l][(I - 1) % 4], msg[l][I % 4]);
    }
    if constexpr (I >= 2 && I <= 17) {
      msg[l][(I - 2) % 4] = _mm_xor_si128(msg[l][(I - 2) % 4], msg[l][I % 4]);
    }
  }
}

template <int N, int... I>
ZEL_SHA_INLINE void ShaAllRounds(__m128i (&abcd)[N], __m128i (&saved)[N], __m128i (&msg)[N][4],
                                 const __m128i (&eInit)[N], std::integer_sequence<int, I...>) {
  (ShaRounds<I, N>(abcd, saved, msg, eInit), ...);
}

// One compression per lane from the state (stateAbcd, stateE) over the 84-byte message whose last 20 bytes are the
// digest in (abcd, e); the new digest replaces it. Register layout: abcd holds words 0..3 from the top lane down,
// e holds word 4 in the top lane and zeros below.
template <int N>
ZEL_SHA_INLINE void ShaCompressDigest(const __m128i& stateAbcd, const __m128i& stateE, __m128i (&abcd)[N],
                                      __m128i (&e)[N]) {
  const __m128i padding = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);
  const __m128i length = _mm_set_epi32(0, 0, 0, static_cast<int>(kDigestMessageBits));
  __m128i msg[N][4];
  __m128i work[N];
  __m128i saved[N];
  __m128i eInit[N];
  for (int l = 0; l < N; ++l) {
    msg[l][0] = abcd[l];
    msg[l][1] = _mm_or_si128(e[l], padding);
    msg[l][2] = _mm_setzero_si128();
    msg[l][3] = length;
    work[l] = stateAbcd;
    eInit[l] = stateE;
  }
  ShaAllRounds<N>(work, saved, msg, eInit, std::make_integer_sequence<int, 20>());
  for (int l = 0; l < N; ++l) {
    e[l] = _mm_sha1nexte_epu32(saved[l], stateE);
    abcd[l] = _mm_add_epi32(work[l], stateAbcd);
  }
}

template <int N>
ZEL_SHA_TARGET void IterateWithShaExtensions(const SHA_CTX& inner, const SHA_CTX& outer, DigestWords (&sums)[N],
                                             std::uint64_t iterations, const std::atomic<bool>* stop) {
  const auto toAbcd = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return _mm_set_epi32(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), static_cast<int>(d));
  };
  const auto toE = [](std::uint32_t value) { return _mm_set_epi32(static_cast<int>(value), 0, 0, 0); };
  const __m128i innerAbcd = toAbcd(inner.h0, inner.h1, inner.h2, inner.h3);
  const __m128i innerE = toE(inner.h4);
  const __m128i outerAbcd = toAbcd(outer.h0, outer.h1, outer.h2, outer.h3);
  const __m128i outerE = toE(outer.h4);

  __m128i u[N];
  __m128i uE[N];
  __m128i sum[N];
  __m128i sumE[N];
  for (int l = 0; l < N; ++l) {
    u[l] = sum[l] = toAbcd(sums[l][0], sums[l][1], sums[l][2], sums[l][3]);
    uE[l] = sumE[l] = toE(sums[l][4]);
  }
  for (std::uint64_t i = 1; i < iterations && !StopAsked(i, stop); ++i) {
    ShaCompressDigest<N>(innerAbcd, innerE, u, uE);
    ShaCompressDigest<N>(outerAbcd, outerE, u, uE);
    for (int l = 0; l < N; ++l) {
      sum[l] = _mm_xor_si128(sum[l], u[l]);
      sumE[l] = _mm_xor_si128(sumE[l], uE[l]);
    }
  }
  for (int l = 0; l < N; ++l) {
    alignas(16) std::uint32_t words[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), sum[l]);
    sums[l][0] = words[3];
    sums[l][1] = words[2];
    sums[l][2] = words[1];
    sums[l][3] = words[0];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), sumE[l]);
    sums[l][4] = words[3];
    OPENSSL_cleanse(words, sizeof(words));
  }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define ZEL_KDF_VECTOR_LANES 1

// Many chains at once on the vector units: lane l of every register carries chain l, so one pass of the 80 rounds
// advances 16 chains (AVX-512) or 8 (AVX2). The message of every compression after the first is a 20-byte digest
// with the fixed padding of an 84-byte message: words 5 to 15 are constants, which the unrolled rounds fold in.
// Everything below is inlined into the two functions with the target attributes, so no vector crosses a call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

using Lanes16 = std::uint32_t __attribute__((vector_size(64)));
using Lanes8 = std::uint32_t __attribute__((vector_size(32)));

// A macro rather than a function: a function returning a vector type would cross the ABI of the default target.
#define ZEL_KDF_ROTATE_LEFT(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

// One SHA-1 compression per lane from the common state over the lane's digest; the new digest replaces it.
template <class V>
__attribute__((always_inline)) inline void CompressDigestLanes(const V (&state)[kDigestWords],
                                                               V (&digest)[kDigestWords]) {
  V w[16];
  for (std::size_t i = 0; i < kDigestWords; ++i) {
    w[i] = digest[i];
  }
  w[5] = V{} + 0x80000000u;
  for (int i = 6; i < 15; ++i) {
    w[i] = V{};
  }
  w[15] = V{} + kDigestMessageBits;
  V a = state[0];
  V b = state[1];
  V c = state[2];
  V d = state[3];
  V e = state[4];
#pragma GCC unroll 80
  for (int t = 0; t < 80; ++t) {
    if (t >= 16) {
      const V mixed = w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15];
      w[t & 15] = ZEL_KDF_ROTATE_LEFT(mixed, 1);
    }
    V f;
    std::uint32_t k = 0;
    if (t < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const V next = ZEL_KDF_ROTATE_LEFT(a, 5) + f + e + k + w[t & 15];
    e = d;
    d = c;
    c = ZEL_KDF_ROTATE_LEFT(b, 30);
    b = a;
    a = next;
  }
  digest[0] = state[0] + a;
  digest[1] = state[1] + b;
  digest[2] = state[2] + c;
  digest[3] = state[3] + d;
  digest[4] = state[4] + e;
}

// Iterations 2..c of up to L chains; sums[l] holds U1 of chain l on entry and its result on return.
template <class V, std::size_t L>
__attribute__((always_inline)) inline void IterateLanes(const SHA_CTX& inner, const SHA_CTX& outer, DigestWords* sums,
                                                        std::size_t lanes, std::uint64_t iterations,
                                                        const std::atomic<bool>* stop) {
  const std::uint32_t innerWords[kDigestWords] = {inner.h0, inner.h1, inner.h2, inner.h3, inner.h4};
  const std::uint32_t outerWords[kDigestWords] = {outer.h0, outer.h1, outer.h2, outer.h3, outer.h4};
  V innerState[kDigestWords];
  V outerState[kDigestWords];
  V u[kDigestWords];
  V sum[kDigestWords];
  alignas(64) std::uint32_t words[L];
  for (std::size_t w = 0; w < kDigestWords; ++w) {
    innerState[w] = V{} + innerWords[w];
    outerState[w] = V{} + outerWords[w];
    for (std::size_t l = 0; l < L; ++l) {
      words[l] = l < lanes ? sums[l][w] : 0;
    }
    std::memcpy(&u[w], words, sizeof(V));
    sum[w] = u[w];
  }
  for (std::uint64_t i = 1; i < iterations && !StopAsked(i, stop); ++i) {
    CompressDigestLanes(innerState, u);
    CompressDigestLanes(outerState, u);
    for (std::size_t w = 0; w < kDigestWords; ++w) {
      sum[w] ^= u[w];
    }
  }
  for (std::size_t w = 0; w < kDigestWords; ++w) {
    std::memcpy(words, &sum[w], sizeof(V));
    for (std::size_t l = 0; l < lanes; ++l) {
      sums[l][w] = words[l];
    }
  }
  OPENSSL_cleanse(words, sizeof(words));
  OPENSSL_cleanse(u, sizeof(u));
  OPENSSL_cleanse(sum, sizeof(sum));
}

__attribute__((target("avx512f"))) void IterateAvx512(const SHA_CTX& inner, const SHA_CTX& outer, DigestWords* sums,
                                                      std::size_t lanes, std::uint64_t iterations,
                                                      const std::atomic<bool>* stop) {
  IterateLanes<Lanes16, 16>(inner, outer, sums, lanes, iterations, stop);
}

__attribute__((target("avx2"))) void IterateAvx2(const SHA_CTX& inner, const SHA_CTX& outer, DigestWords* sums,
                                                 std::size_t lanes, std::uint64_t iterations,
                                                 const std::atomic<bool>* stop) {
  IterateLanes<Lanes8, 8>(inner, outer, sums, lanes, iterations, stop);
}

#pragma GCC diagnostic pop
#undef ZEL_KDF_ROTATE_LEFT

// Chains per pass on the vector units: 16, 8, or 0 when they are not to be used.
std::size_t VectorLanes() {
  static const std::size_t supported = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
      return std::size_t{16};
    }
    if (__builtin_cpu_supports("avx2")) {
      return std::size_t{8};
    }
    return std::size_t{0};
  }();
  const std::size_t allowed = gVectorLanesAllowed.load(std::memory_order_relaxed);
  return supported <= allowed ? supported : (allowed >= 8 && supported >= 8 ? 8 : 0);
}
#endif

// The HMAC-SHA1 pad states of one password, computed once and reused for every iteration of every output block.
class Pbkdf2Sha1 {
 public:
  Pbkdf2Sha1(const unsigned char* password, std::size_t passwordSize) {
    unsigned char key[kBlockSize] = {};
    if (passwordSize > kBlockSize) {
      SHA1(password, passwordSize, key);
    } else if (passwordSize > 0) {
      std::memcpy(key, password, passwordSize);
    }
    unsigned char pad[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      pad[i] = key[i] ^ 0x36;
    }
    SHA1_Init(&mInner);
    SHA1_Update(&mInner, pad, kBlockSize);
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      pad[i] = key[i] ^ 0x5c;
    }
    SHA1_Init(&mOuter);
    SHA1_Update(&mOuter, pad, kBlockSize);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(pad, sizeof(pad));
  }

  ~Pbkdf2Sha1() {
    OPENSSL_cleanse(&mInner, sizeof(mInner));
    OPENSSL_cleanse(&mOuter, sizeof(mOuter));
  }

  Pbkdf2Sha1(const Pbkdf2Sha1&) = delete;
  Pbkdf2Sha1& operator=(const Pbkdf2Sha1&) = delete;

  void Derive(const unsigned char* salt, std::size_t saltSize, std::uint64_t iterations, unsigned char* out,
              std::size_t outSize) const {
    DeriveMany(&salt, saltSize, 1, iterations, &out, outSize, nullptr);
  }

  // Several derivations from the same password: every output block of every key is one chain of iterations, and
  // up to four chains run interleaved, two keys of two blocks each at a time. false when stop was set before the
  // last chain's last iteration: the outputs are then not keys.
  bool DeriveMany(const unsigned char* const* salts, std::size_t saltSize, std::size_t count, std::uint64_t iterations,
                  unsigned char* const* outs, std::size_t outSize, const std::atomic<bool>* stop) const {
    const std::size_t blocks = (outSize + kDigestSize - 1) / kDigestSize;
    const std::size_t chains = blocks * count;
    std::size_t first = 0;
#if defined(ZEL_KDF_VECTOR_LANES)
    // Full passes on the vector units while enough chains are left to fill most lanes; the rest two by two.
    const std::size_t vectorLanes = VectorLanes();
    if (vectorLanes != 0) {
      std::vector<DigestWords> sums(vectorLanes);
      while (chains - first >= vectorLanes / 2 && chains - first > kMaxLanes) {
        const std::size_t lanes = std::min(vectorLanes, chains - first);
        for (std::size_t l = 0; l < lanes; ++l) {
          FirstIteration(salts[(first + l) / blocks], saltSize, static_cast<std::uint32_t>((first + l) % blocks + 1),
                         sums[l]);
        }
        if (vectorLanes == 16) {
          IterateAvx512(mInner, mOuter, sums.data(), lanes, iterations, stop);
        } else {
          IterateAvx2(mInner, mOuter, sums.data(), lanes, iterations, stop);
        }
        for (std::size_t l = 0; l < lanes; ++l) {
          StoreChain(sums[l], first + l, blocks, outs, outSize);
        }
        first += lanes;
      }
      OPENSSL_cleanse(sums.data(), sums.size() * sizeof(DigestWords));
    }
#endif
    for (; first < chains; first += kMaxLanes) {
      const std::size_t lanes = std::min(kMaxLanes, chains - first);
      DigestWords sums[kMaxLanes] = {};
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t chain = first + l;
        FirstIteration(salts[chain / blocks], saltSize, static_cast<std::uint32_t>(chain % blocks + 1), sums[l]);
      }
      Iterate(sums, lanes, iterations, stop);
      for (std::size_t l = 0; l < lanes; ++l) {
        StoreChain(sums[l], first + l, blocks, outs, outSize);
      }
      OPENSSL_cleanse(sums, sizeof(sums));
    }
    // Read once more after the last chain: a stop seen by any loop above was still set here.
    return stop == nullptr || !stop->load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kMaxLanes = 2;

  // The result of one chain: output block (chain % blocks) of key (chain / blocks).
  static void StoreChain(const DigestWords& sum, std::size_t chain, std::size_t blocks, unsigned char* const* outs,
                         std::size_t outSize) {
    const std::size_t offset = (chain % blocks) * kDigestSize;
    unsigned char block[kDigestSize];
    for (std::size_t w = 0; w < kDigestWords; ++w) {
      StoreBigEndian(sum[w], block + 4 * w);
    }
    std::memcpy(outs[chain / blocks] + offset, block, std::min(kDigestSize, outSize - offset));
    OPENSSL_cleanse(block, sizeof(block));
  }

  void Iterate(DigestWords (&sums)[kMaxLanes], std::size_t lanes, std::uint64_t iterations,
               const std::atomic<bool>* stop) const {
#if defined(ZEL_KDF_SHA_EXTENSIONS)
    if (HasShaExtensions()) {
      switch (lanes) {
        case 2:
          IterateWithShaExtensions<2>(mInner, mOuter, sums, iterations, stop);
          return;
        default:
          IterateWithShaExtensions<1>(mInner, mOuter, reinterpret_cast<DigestWords(&)[1]>(sums), iterations, stop);
          return;
      }
    }
#endif
    for (std::size_t l = 0; l < lanes; ++l) {
      IterateWithOpenSsl(mInner, mOuter, sums[l], iterations, stop);
    }
  }

  // U1 = HMAC(password, salt || INT(blockIndex)), through the ordinary update path.
  void FirstIteration(const unsigned char* salt, std::size_t saltSize, std::uint32_t blockIndex,
                      DigestWords& u1) const {
    unsigned char counter[4];
    StoreBigEndian(blockIndex, counter);
    unsigned char digest[kDigestSize];
    SHA_CTX work = mInner;
    SHA1_Update(&work, salt, saltSize);
    SHA1_Update(&work, counter, sizeof(counter));
    SHA1_Final(digest, &work);
    work = mOuter;
    SHA1_Update(&work, digest, kDigestSize);
    SHA1_Final(digest, &work);
    for (std::size_t w = 0; w < kDigestWords; ++w) {
      u1[w] = LoadBigEndian(digest + 4 * w);
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    OPENSSL_cleanse(&work, sizeof(work));
  }

  SHA_CTX mInner;
  SHA_CTX mOuter;
};

}  // namespace

std::size_t PreferredKdfBatch() {
#if defined(ZEL_KDF_VECTOR_LANES)
  const std::size_t chainsPerKey = (KDF_ITEM_KEY_SIZE + kDigestSize - 1) / kDigestSize;
  return std::max<std::size_t>(1, VectorLanes() / chainsPerKey);
#else
  return 1;
#endif
}

namespace detail {

bool AllowShaExtensions(bool allowed) {
  return gShaExtensionsAllowed.exchange(allowed);
}

std::size_t AllowVectorLanes(std::size_t lanes) {
  return gVectorLanesAllowed.exchange(lanes);
}

}  // namespace detail

bool Pbkdf2HmacSha1(const CleanString& password, const unsigned char* salt, std::size_t saltSize,
                    std::uint64_t iterations, unsigned char* out, std::size_t outSize) {
  if (iterations == 0 || outSize == 0) {
    return false;
  }
  const Pbkdf2Sha1 prf(reinterpret_cast<const unsigned char*>(password.data()), password.size());
  prf.Derive(salt, saltSize, iterations, out, outSize);
  return true;
}

bool Pbkdf2HmacSha1Batch(const CleanString& password, const unsigned char* const* salts, std::size_t saltSize,
                         std::size_t count, std::uint64_t iterations, unsigned char* const* outs, std::size_t outSize,
                         const std::atomic<bool>* stop) {
  if (iterations == 0 || outSize == 0 || count == 0) {
    return false;
  }
  const Pbkdf2Sha1 prf(reinterpret_cast<const unsigned char*>(password.data()), password.size());
  return prf.DeriveMany(salts, saltSize, count, iterations, outs, outSize, stop);
}

void Kdf(const CleanString& password, const unsigned char* salt, std::uint64_t saltSize, MemoryBuffer& out,
         std::uint64_t outSize, std::uint64_t iterations) {
  ZEL_ASSERT_EQ(saltSize, zel::crypto::KDF_SALT_SIZE);
  // The sizes OpenSSL's interface takes as int; larger ones are refused the same way here.
  static_cast<void>(boost::numeric_cast<int>(password.size()));
  const int saltLength = boost::numeric_cast<int>(saltSize);
  const int iterationCount = boost::numeric_cast<int>(iterations);
  const int keyLength = boost::numeric_cast<int>(outSize);

  // Asks for the writable bytes first, so that a locked buffer is refused before any work.
  unsigned char* target = out.RawData(outSize, 0);
  const int error =
      Pbkdf2HmacSha1(password, salt, static_cast<std::size_t>(saltLength), static_cast<std::uint64_t>(iterationCount),
                     target, static_cast<std::size_t>(keyLength))
          ? 1
          : 0;
  out.Lock(outSize, 0);
  ZEL_ASSERT(0 != error);
}

void Kdf(const CleanString& password, const MemoryBuffer& salt, MemoryBuffer& out, std::uint64_t outSize,
         std::uint64_t iterations) {
  Kdf(password, salt.RawDataConst(KDF_SALT_SIZE, 0), KDF_SALT_SIZE, out, outSize, iterations);
}

void Kdf(const CleanString& password, const unsigned char* salt, std::uint64_t saltSize, MemoryBuffer& out,
         std::uint64_t outSize) {
  Kdf(password, salt, saltSize, out, outSize, KDF_DEFAULT_ITERATIONS);
}

}  // namespace crypto
}  // namespace zel
