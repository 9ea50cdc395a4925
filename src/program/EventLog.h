#pragma once

// The agent's event log: notable moments of the service (start, stop, failures of the service host) go to the
// system log under the ident "Stow Agent" (facility daemon). Information entries read "Information:<text>"; error
// entries "<text> failed with <reason> (<errno>)", the reason and number being those of errno when the entry is
// written. An entry longer than 79 characters is cut there.
//
// The writer behind the entries is replaceable for tests. Any thread.

#include <cstddef>
#include <functional>
#include <string>

namespace zel {

inline constexpr char kEventLogIdent[] = "Stow Agent";
inline constexpr std::size_t kMaxEventLogEntry = 79;

// Writes one entry; information true for an information entry, false for an error.
void WriteEventLogEntry(const std::string& text, bool information);

// The formatted entry as it is written (for tests and the writer).
std::string FormatEventLogEntry(const std::string& text, bool information, int errorNumber);

// The writer of formatted entries: syslog by default. An empty function restores it.
using EventLogSink = std::function<void(const std::string& entry, bool information)>;
void SetEventLogSink(EventLogSink sink);

}  // namespace zel
