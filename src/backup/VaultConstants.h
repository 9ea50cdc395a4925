#pragma once

// The file-type classes of the block cutter: for one file-name extension, the three numbers that steer how the
// file's data is cut into blocks (RabinChunker.h). Files whose extension names an already-compressed format
// (pictures, camera raw images, audio, video, archives, disk images, encrypted files) get bounds about 15.6
// times those of all other files, since their blocks rarely compress or repeat.
//
// The lookup is by exact comparison of the whole extension text: no case folding, no trimming. "jpg" is in
// the set, "JPG" and "Jpg" are not; of "archive.tar.gz" only "gz" counts (see ChunkingExtension).
//
// These numbers decide the chunk boundaries of every stored file: they are frozen.
//
// The backup engine builds one zel::VaultConstantsV2 and keeps it for its lifetime; both versions answer
// GetBoundaryParameters alike. Immutable after construction: any thread may call const members at once.
// Nothing throws but the allocation of the set.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zel {

class VaultConstants {
 public:
  virtual ~VaultConstants() = default;

  // Sets the minimum block size, the boundary divisor and the maximum block size, in bytes, for the extension
  // (without its dot; empty for a name without one).
  virtual void GetBoundaryParameters(const std::string& extension, std::int32_t& minBlockSize, std::int32_t& divisor,
                                     std::int32_t& maxBlockSize) const = 0;
};

class VaultConstantsV1 : public VaultConstants {
 public:
  // Bounds of files in an already-compressed format.
  static constexpr std::int32_t kCompressedMinBlockSize = 231936;   // 0x38A00, 226.5 KiB
  static constexpr std::int32_t kCompressedDivisor = 272384;        // 0x42800, 266 KiB
  static constexpr std::int32_t kCompressedMaxBlockSize = 1412608;  // 0x158E00, 1379.5 KiB
  // Bounds of all other files.
  static constexpr std::int32_t kOrdinaryMinBlockSize = 14843;  // 0x39FB
  static constexpr std::int32_t kOrdinaryDivisor = 17432;       // 0x4418
  static constexpr std::int32_t kOrdinaryMaxBlockSize = 90406;  // 0x16126

  // Fills the set of the 47 already-compressed extensions.
  VaultConstantsV1();

  void GetBoundaryParameters(const std::string& extension, std::int32_t& minBlockSize, std::int32_t& divisor,
                             std::int32_t& maxBlockSize) const override;

  // Whether the extension is one of the already-compressed formats (exact, case-sensitive).
  bool IsCompressedExtension(const std::string& extension) const;

 private:
  std::unordered_set<std::string> mCompressedExtensions;
};

// The version the backup engine uses; its bounds and extension set are those of zel::VaultConstantsV1.
class VaultConstantsV2 : public VaultConstantsV1 {};

// The extension of a file's leaf name as the block cutter classifies it: the text after the last '.', exactly as
// written; empty when the name holds no '.' or ends in one. "photo.JPG" gives "JPG", "archive.tar.gz" gives "gz".
std::string ChunkingExtension(std::string_view fileName);

}  // namespace zel
