/*
 * Folder creation and the wrapper that turns a failing one-shot action into a false result.
 * CreateFolders normalises the path and hands it to a recursion that makes parents before
 * children. RunOneShotAction logs where the configuration lives, runs the callback and prints a
 * caught error behind the caller's prefix. None of it keeps state between calls.
 */
#include "program/ProgramHelpers.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Path.h"

#include <boost/thread/exceptions.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace zel {

bool PathExists(const Path& path) {
  std::error_code error;
  return std::filesystem::exists(path.ToString(), error);
}

namespace {

// Recurses up to the first folder that exists, then creates downwards on the way back. It stops at
// an empty path, the parent of a single relative name; the root is its own parent and is not
// recursed into.
void CreateFolderChain(const std::filesystem::path& folder) {
  if (folder.empty() || std::filesystem::is_directory(folder)) {
    return;
  }
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder) {
    CreateFolderChain(parent);
  }
  // EEXIST is accepted when a directory is there. For "a/b/" the recursion has already made "a/b",
  // so this call finds it in place; a plain file of that name still throws.
  if (::mkdir(folder.c_str(), 0700) != 0 && !(errno == EEXIST && std::filesystem::is_directory(folder))) {
    throw std::filesystem::filesystem_error("Cannot create folder", folder,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

void CreateFolders(const Path& folder) {
  CreateFolderChain(std::filesystem::path(folder.ToString()).lexically_normal());
}

std::string CommonDataVariableText() {
  const char* value = std::getenv(kUseCommonDataVariable);
  return value != nullptr ? value : "false";
}

bool RunOneShotAction(const Path& configurationDirectory, const std::string& failurePrefix,
                      const std::function<bool()>& action) {
  ZEL_LOG_INFO("using global config directory: " << CommonDataVariableText());
  ZEL_LOG_INFO("creating bootstrap: config folder: " << configurationDirectory.GetText());
  try {
    return action();
  } catch (const Exception& e) {
    std::cerr << failurePrefix << e.GetOriginatingDescription() << std::endl;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    std::cerr << failurePrefix << e.what() << std::endl;
  }
  return false;
}

}  // namespace zel
