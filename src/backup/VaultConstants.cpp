/*
 * Cuts the extension out of a file name and, by looking it up in a set filled once at
 * construction, picks one of two fixed triples of block-size numbers.
 */
#include "backup/VaultConstants.h"

namespace zel {

// Adding or removing an entry switches files of that extension to the other triple, and so moves
// their block boundaries.
VaultConstantsV1::VaultConstantsV1()
    : mCompressedExtensions{"7z",   "arw",   "avi",   "bz2", "cr2", "crw", "dcr",  "dmg", "dng", "flac", "gif", "gz",
                            "gpg",  "jpeg",  "jpg",   "k25", "kdc", "m4a", "m4v",  "m4p", "mef", "mos",  "mov", "mp3",
                            "mpeg", "mpeg4", "mjpeg", "mpg", "mp4", "mrw", "nef",  "ogg", "orf", "pef",  "png", "pxn",
                            "raf",  "rar",   "raw",   "sr2", "srf", "tif", "tiff", "wav", "wma", "wmv",  "zip"} {}

void VaultConstantsV1::GetBoundaryParameters(const std::string& extension, std::int32_t& minBlockSize,
                                             std::int32_t& divisor, std::int32_t& maxBlockSize) const {
  // An empty extension is not in the set, so names without a dot take the ordinary numbers.
  if (IsCompressedExtension(extension)) {
    minBlockSize = kCompressedMinBlockSize;
    divisor = kCompressedDivisor;
    maxBlockSize = kCompressedMaxBlockSize;
  } else {
    minBlockSize = kOrdinaryMinBlockSize;
    divisor = kOrdinaryDivisor;
    maxBlockSize = kOrdinaryMaxBlockSize;
  }
}

bool VaultConstantsV1::IsCompressedExtension(const std::string& extension) const {
  return mCompressedExtensions.count(extension) != 0;
}

std::string ChunkingExtension(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) {
    return std::string();
  }
  // A trailing dot is no error: for "a." dot is 1, and substr(2) at the very end yields an empty
  // view. A leading dot counts too, so ".zip" gives "zip".
  return std::string(fileName.substr(dot + 1));
}

}  // namespace zel
