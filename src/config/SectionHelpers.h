#pragma once

// Readers of the configuration document's sections and fields. A section is a property tree of texts; a path or
// field name is a text of child names joined by "." (an empty path names the section itself). Values convert
// with the property tree's default stream translation (a boolean from "true", "false", "1" or "0").
//
// Every helper asserts first "section != NULL" (9001), never changes the section, keeps no state and runs on the
// caller's thread. Failures are logged at ERROR ("Exception: " and the name) and thrown as zel::Exception:
//   1007 ConfigFieldMissing     "No such child section {section_name=...}" / "No such config field {field_name=...}"
//   1008 ConfigFieldConversion  "Unable to translate sectionfield {section_name=...}" /
//                               "Unable to translate config field {field_name=...}"
//   9024 Unexpected             "Unknown error retrieving section|config field {..._name=..., msg=...}"
// TryGetSectionValue returns its default for a missing field, silently. A retry cannot help.
//
// Instantiated for std::string, int and bool.

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace zel {

// A copy of the sub-tree at the path.
boost::property_tree::ptree GetSection(const boost::property_tree::ptree* section, const std::string& path);

// The field at the path, converted to T.
template <typename T>
T GetSectionValue(const boost::property_tree::ptree* section, const std::string& field);

// The field at the path, converted to T; the default when the path does not exist.
template <typename T>
T TryGetSectionValue(const boost::property_tree::ptree* section, const std::string& field, const T& defaultValue);

extern template std::string GetSectionValue<std::string>(const boost::property_tree::ptree*, const std::string&);
extern template int GetSectionValue<int>(const boost::property_tree::ptree*, const std::string&);
extern template bool GetSectionValue<bool>(const boost::property_tree::ptree*, const std::string&);
extern template bool TryGetSectionValue<bool>(const boost::property_tree::ptree*, const std::string&, const bool&);

}  // namespace zel
