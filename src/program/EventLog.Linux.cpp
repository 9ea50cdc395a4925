#include "program/EventLog.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zel {
namespace {

std::mutex gSinkLock;
EventLogSink gSink;  // guarded by gSinkLock; empty: syslog

void WriteToSyslog(const std::string& entry, bool information) {
  // One open and close per entry, as the rare entries come; the ident must outlive the open.
  ::openlog(kEventLogIdent, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  ::syslog(information ? LOG_INFO : LOG_ERR, "%s", entry.c_str());
  ::closelog();
}

std::string ErrorText(int errorNumber) {
  char buffer[256] = {};
  // The GNU form returns the text, which may or may not be the buffer.
  return ::strerror_r(errorNumber, buffer, sizeof(buffer));
}

}  // namespace

std::string FormatEventLogEntry(const std::string& text, bool information, int errorNumber) {
  std::string entry = information
                          ? "Information:" + text
                          : text + " failed with " + ErrorText(errorNumber) + " (" + std::to_string(errorNumber) + ")";
  if (entry.size() > kMaxEventLogEntry) {
    entry.resize(kMaxEventLogEntry);
  }
  return entry;
}

void WriteEventLogEntry(const std::string& text, bool information) {
  const int errorNumber = errno;
  const std::string entry = FormatEventLogEntry(text, information, errorNumber);
  EventLogSink sink;
  {
    std::lock_guard<std::mutex> lock(gSinkLock);
    sink = gSink;
  }
  if (sink) {
    sink(entry, information);
  } else {
    WriteToSyslog(entry, information);
  }
}

void SetEventLogSink(EventLogSink sink) {
  std::lock_guard<std::mutex> lock(gSinkLock);
  gSink = std::move(sink);
}

}  // namespace zel
