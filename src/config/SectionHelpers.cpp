/*
 * Reads sub-trees and typed fields out of a property tree, turning the tree's own exceptions into
 * coded ones. Each reader asserts its pointer, builds the path with MakePath, then looks it up
 * inside a try block. The handlers for a bad path and bad data must stay ahead of the one for
 * std::exception, their base, or it would hide them.
 */
#include "config/SectionHelpers.h"

#include "foundation/Checks.h"

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>

namespace zel {

namespace pt = boost::property_tree;

namespace {

// "SystemPreferences.Logging" walks to child "SystemPreferences", then to its child "Logging"; a
// key that itself contains a dot cannot be reached this way.
pt::ptree::path_type MakePath(const std::string& name) {
  return pt::ptree::path_type(name, '.');
}

}  // namespace

pt::ptree GetSection(const pt::ptree* section, const std::string& path) {
  ZEL_ASSERT(section != NULL);
  try {
    return section->get_child(MakePath(path));
  } catch (const pt::ptree_bad_path&) {
    ZEL_LOG_ERROR("Exception: " << path);
    ZEL_THROW(ExCode::ConfigFieldMissing, (boost::format("No such child section {section_name=%s}") % path).str());
  } catch (const pt::ptree_bad_data&) {
    ZEL_LOG_ERROR("Exception: " << path);
    ZEL_THROW(ExCode::ConfigFieldConversion,
              (boost::format("Unable to translate sectionfield {section_name=%s}") % path).str());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << path << ": " << e.what());
    ZEL_THROW(ExCode::Unexpected,
              (boost::format("Unknown error retrieving section {section_name=%s, msg=%s}") % path % e.what()).str());
  }
}

template <typename T>
T GetSectionValue(const pt::ptree* section, const std::string& field) {
  ZEL_ASSERT(section != NULL);
  try {
    // Lookup and conversion both happen here: a missing node ends as a bad path, while text such
    // as "12x" read as int ends as bad data.
    return section->get<T>(MakePath(field));
  } catch (const pt::ptree_bad_path&) {
    ZEL_LOG_ERROR("Exception: " << field);
    ZEL_THROW(ExCode::ConfigFieldMissing, (boost::format("No such config field {field_name=%s}") % field).str());
  } catch (const pt::ptree_bad_data&) {
    ZEL_LOG_ERROR("Exception: " << field);
    ZEL_THROW(ExCode::ConfigFieldConversion,
              (boost::format("Unable to translate config field {field_name=%s}") % field).str());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << field << ": " << e.what());
    ZEL_THROW(
        ExCode::Unexpected,
        (boost::format("Unknown error retrieving config field {field_name=%s, msg=%s}") % field % e.what()).str());
  }
}

template <typename T>
T TryGetSectionValue(const pt::ptree* section, const std::string& field, const T& defaultValue) {
  ZEL_ASSERT(section != NULL);
  try {
    return section->get<T>(MakePath(field));
  } catch (const pt::ptree_bad_path&) {
    // Only absence selects the default. A field that is present but unreadable, such as "maybe"
    // for a bool, still throws below, so a mistyped setting is not silently replaced.
    return defaultValue;
  } catch (const pt::ptree_bad_data&) {
    ZEL_LOG_ERROR("Exception: " << field);
    ZEL_THROW(ExCode::ConfigFieldConversion,
              (boost::format("Unable to translate config field {field_name=%s}") % field).str());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << field << ": " << e.what());
    ZEL_THROW(
        ExCode::Unexpected,
        (boost::format("Unknown error retrieving config field {field_name=%s, msg=%s}") % field % e.what()).str());
  }
}

// The template bodies are visible only in this file, so a new value type needs a line here and a
// matching extern declaration in the header, or its callers fail to link.
template std::string GetSectionValue<std::string>(const pt::ptree*, const std::string&);
template int GetSectionValue<int>(const pt::ptree*, const std::string&);
template bool GetSectionValue<bool>(const pt::ptree*, const std::string&);
template bool TryGetSectionValue<bool>(const pt::ptree*, const std::string&, const bool&);

}  // namespace zel
