#pragma once

// JSON over clean strings, for documents that hold secrets (the bootstrap file, key pairs, registration and
// authentication exchanges). Object keys and string values are zel::CleanString; objects are std::map keyed by
// clean strings, so written keys come out sorted.
//
// Read and write such documents only through ParseCleanJson and WriteCleanJson / DumpCleanJson: they keep the
// document's text in wiped private-heap blocks from end to end, and their errors never quote it. (The library's
// own parse() copies every token into ordinary memory and quotes the input in its errors; its dump() leaves the
// last characters written in a buffer on the stack.) Value access through the library is fine: its type errors
// name types, and its "key not found" errors name the key asked for, never a value.
//
// Free functions without shared state; a document belongs to one thread at a time.

#include "foundation/CleanJsonFwd.h"
#include "foundation/CleanString.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace zel {


// Storing booleans and numbers. CleanString is constructible from a capacity (an integer), so to the library
// every arithmetic type also looks like a string source and its own conversions are ambiguous; these exact
// overloads, found by argument-dependent lookup, decide as the library would (signed integers as integers,
// unsigned as unsigned, floating point as floating point).
void to_json(CleanJson& json, bool value);
void to_json(CleanJson& json, char value);
void to_json(CleanJson& json, signed char value);
void to_json(CleanJson& json, unsigned char value);
void to_json(CleanJson& json, short value);
void to_json(CleanJson& json, int value);
void to_json(CleanJson& json, long value);
void to_json(CleanJson& json, long long value);
void to_json(CleanJson& json, unsigned short value);
void to_json(CleanJson& json, unsigned int value);
void to_json(CleanJson& json, unsigned long value);
void to_json(CleanJson& json, unsigned long long value);
void to_json(CleanJson& json, float value);
void to_json(CleanJson& json, double value);
void to_json(CleanJson& json, long double value);

// Enumerations as their underlying integer, as the library stores them.
template <typename Enum>
requires std::is_enum_v<Enum>
void to_json(CleanJson& json, Enum value) {
  to_json(json, static_cast<std::underlying_type_t<Enum>>(value));
}

// Parses one JSON document (RFC 8259, an optional UTF-8 byte-order mark before it, nothing but white space after
// it). Strings must be valid UTF-8; duplicate keys keep the last value; integers that fit are stored as integers
// (non-negative ones unsigned), others as floating point. Throws zel::Exception 5007 (MalformedData) on any
// error, with a message that names the byte position and the kind of fault but quotes nothing of the document,
// and for a document nested deeper than kMaxJsonDepth (CheckJsonDepth, which names it by source) before reading
// any of it.
CleanJson ParseCleanJson(const CleanString& document, const std::string& source = "a document");
CleanJson ParseCleanJson(const char* data, std::size_t length, const std::string& source = "a document");

// Writes the document compact (indent < 0) or pretty with indent spaces per level, non-ASCII characters as they
// are. Throws zel::Exception 5007 (MalformedData), quoting nothing, when a string is not valid UTF-8; what was
// written to the stream before then stays there.
void WriteCleanJson(const CleanJson& value, CleanOStringStream& out, int indent = -1);
CleanString DumpCleanJson(const CleanJson& value, int indent = -1);

}  // namespace zel
