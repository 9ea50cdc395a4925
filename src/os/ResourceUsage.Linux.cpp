#include "os/ResourceUsage.h"

#include "foundation/Log.h"
#include "os/Helpers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zel {
namespace {

// The aggregate "cpu" line comes first and is short; the per-CPU lines after it are never needed.
constexpr std::size_t kReadSize = 4096;

// Fields of the "cpu" line in kernel order; guest and guest_nice follow but are already counted in user and nice.
enum CpuField : std::size_t { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kSummedFields };
// Kernels before 2.5.41 give only user, nice, system and idle.
constexpr std::size_t kMinimumFields = kIdle + 1;

struct Ticks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

bool IsStatBlank(char c) {
  return c == ' ' || c == '\t';
}

// The clock ticks of the first line of the proc stat text, or an empty result with the reason when it is not a
// well-formed "cpu" line.
std::optional<Ticks> ParseCpuLine(std::string_view text, std::string& reason) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos && text.size() >= kReadSize) {
    reason = "first line too long";
    return std::nullopt;
  }
  std::string_view line = text.substr(0, end);
  constexpr std::string_view kLabel = "cpu";
  if (line.substr(0, kLabel.size()) != kLabel || line.size() == kLabel.size() || !IsStatBlank(line[kLabel.size()])) {
    reason = "no cpu line";
    return std::nullopt;
  }
  line.remove_prefix(kLabel.size());
  std::vector<std::uint64_t> fields;
  while (true) {
    while (!line.empty() && IsStatBlank(line.front())) {
      line.remove_prefix(1);
    }
    if (line.empty()) {
      break;
    }
    std::uint64_t value = 0;
    // from_chars takes no sign and reports overflow, so "-1" and 21-digit counts are refused, not wrapped.
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || (next != line.data() + line.size() && !IsStatBlank(*next))) {
      reason = "not a count";
      return std::nullopt;
    }
    fields.push_back(value);
    line.remove_prefix(static_cast<std::size_t>(next - line.data()));
  }
  if (fields.size() < kMinimumFields) {
    reason = "too few fields";
    return std::nullopt;
  }
  fields.resize(std::max<std::size_t>(fields.size(), kSummedFields), 0);
  Ticks ticks;
  for (std::size_t i = 0; i < kSummedFields; ++i) {
    if (__builtin_add_overflow(ticks.total, fields[i], &ticks.total)) {
      reason = "counts overflow";
      return std::nullopt;
    }
  }
  const std::uint64_t resting = fields[kIdle] + fields[kIowait];  // both are parts of the checked total
  ticks.busy = ticks.total - resting;
  return ticks;
}

// Clock ticks into 100-nanosecond units; false when the result does not fit.
bool ToHundredNanoseconds(std::uint64_t ticks, std::uint64_t& result) {
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const unsigned __int128 units =
      static_cast<unsigned __int128>(ticks) * 10'000'000U / static_cast<unsigned __int128>(ticksPerSecond);
  if (units > std::numeric_limits<std::uint64_t>::max()) {
    return false;
  }
  result = static_cast<std::uint64_t>(units);
  return true;
}

}  // namespace

CpuTimesReader::CpuTimesReader(std::string source) : mSource(std::move(source)) {}

CpuTimesReader::~CpuTimesReader() {
  if (mFile != -1) {
    ::close(mFile);
  }
}

CpuTimes CpuTimesReader::Read() {
  std::lock_guard<std::mutex> lock(mMutex);
  std::string reason;
  int error = 0;
  std::optional<Ticks> ticks;
  if (mFile == -1) {
    do {
      mFile = ::open(mSource.c_str(), O_RDONLY | O_CLOEXEC);
    } while (mFile == -1 && errno == EINTR);
    if (mFile == -1) {
      error = errno;
    }
  }
  if (mFile != -1) {
    std::array<char, kReadSize> buffer;
    ssize_t count = -1;
    // pread from offset 0: the kept descriptor has no position to rewind, and threads could share it.
    do {
      count = ::pread(mFile, buffer.data(), buffer.size(), 0);
    } while (count == -1 && errno == EINTR);
    if (count == -1) {
      error = errno;
    } else {
      ticks = ParseCpuLine(std::string_view(buffer.data(), static_cast<std::size_t>(count)), reason);
    }
  }
  CpuTimes times;
  if (ticks && (!ToHundredNanoseconds(ticks->busy, times.busy) || !ToHundredNanoseconds(ticks->total, times.total))) {
    reason = "counts overflow";
    ticks.reset();
  }
  if (ticks) {
    mWarned = false;
    return times;
  }
  if (error != 0) {
    reason = windows::GetErrorMessage(error);
  }
  // The governor samples in tight loops: one warning per run of failures, not one per call.
  if (!mWarned) {
    mWarned = true;
    ZEL_LOG_WARN("CPU times unreadable, throttling paused {file=" << mSource << ", reason=" << reason << "}");
  }
  return CpuTimes{};
}

}  // namespace zel
