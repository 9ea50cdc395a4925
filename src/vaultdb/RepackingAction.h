#pragma once

// zel::RepackingAction: one step of a repacking plan (backupsearch_instructions.action), carried out in the order
// the plan was written.

#include <cstdint>

namespace zel {
namespace RepackingAction {
enum Type : std::int32_t {
  // Start an empty in-memory bundle with the row's (new) bundle id.
  CreateBundle = 0,
  // Fetch the row's old bundle and append its movement instructions' byte runs to the new bundles they name.
  DownloadBundle = 1,
  // Upload the finished new bundle; the row's total size is its length in bytes.
  UploadBundle = 2,
};
}  // namespace RepackingAction
}  // namespace zel
