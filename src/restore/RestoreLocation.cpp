#include "restore/RestoreLocation.h"

#include "foundation/Checks.h"

namespace zel {
namespace {

bool IsDotComponent(const std::string& component) {
  return component == "." || component == "..";
}

[[noreturn]] void Refuse(const Path& parentPath, const std::string& name) {
  ZEL_THROW(ExCode::MalformedData,
            "Refusing to restore an item with this path {path=" + (parentPath / Path(name)).ToString() + "}");
}

}  // namespace

Path MapRestoreLocation(const Path& destination, const Path& parentPath, bool keepDriveFolder,
                        PathStyle::Type destinationStyle) {
  if (destination.IsEmpty()) {
    return parentPath.ConvertStyle(destinationStyle);
  }
  Path result = destination.ConvertStyle(destinationStyle);
  if (parentPath.GetStyle() == PathStyle::Windows) {
    if (keepDriveFolder && parentPath.HasDriveLetter()) {
      result /= parentPath.GetDriveLetter();
    }
    Path withoutDrive = parentPath;
    withoutDrive.RemoveDriveLetter();
    result /= withoutDrive;
  } else {
    result /= parentPath;
  }
  return result;
}

void CheckItemPath(const Path& parentPath, const std::string& name) {
  if (name.empty() || IsDotComponent(name) || name.find('/') != std::string::npos ||
      (parentPath.GetStyle() == PathStyle::Windows && name.find('\\') != std::string::npos)) {
    Refuse(parentPath, name);
  }
  // Both separators count in a Windows path: the destination reads either as one.
  const std::string text = parentPath.GetText();
  const bool windows = parentPath.GetStyle() == PathStyle::Windows;
  std::string component;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size() || text[i] == '/' || (windows && text[i] == '\\');
    if (!end) {
      component += text[i];
      continue;
    }
    if (IsDotComponent(component)) {
      Refuse(parentPath, name);
    }
    component.clear();
  }
}

}  // namespace zel
