#include "os/VmData.h"

#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "foundation/ProcessStream.h"
#include "os/Environment.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/thread/exceptions.hpp>

#include <cstdint>

namespace zel {
namespace vmdata {
namespace {

// Output past the value is read and dropped, up to this much, so that a client which prints more than we take
// is not killed by a closed pipe and reported as failing.
constexpr std::uint64_t kMaxDrainedOutput = 1024 * 1024;
constexpr std::uint64_t kDrainChunk = 4096;

void DrainOutput(ProcessStream& stream) {
  unsigned char scratch[kDrainChunk];
  std::uint64_t drained = 0;
  while (drained < kMaxDrainedOutput) {
    const std::uint64_t got = stream.Read(scratch, sizeof(scratch), 0, sizeof(scratch));
    drained += got;
    if (got < sizeof(scratch)) {
      return;
    }
  }
}

}  // namespace

std::string ReadXenstoreClientValue(const std::string& key) {
  const Path program = Environment::Which(Path(kXenstoreClient));
  if (program.IsEmpty()) {
    // Hosts that are not Xen guests have no client: the usual case, not an error.
    ZEL_LOG_DEBUG("Xenstore client not found {program=" << kXenstoreClient << ", key=" << key << "}");
    return std::string();
  }

  try {
    ProcessStream stream(ProcessStreamMode::Read);
    stream.Execute(BuildXenstoreCommand(program, key));
    MemoryBuffer output(kMaxClientOutput, MemoryBuffer::kDefaultMaxCapacity, true);
    const std::uint64_t got = stream.Read(output, kMaxClientOutput);
    std::string value = output.ToString(got, 0);
    DrainOutput(stream);
    const int status = stream.Close();
    if (status != 0) {
      ZEL_LOG_ERROR("Unable to fetch value from xenstore. {exit_code=" << status << ", key=" << key
                                                                       << ", output=" << value << "}");
      return std::string();
    }
    boost::algorithm::trim(value);
    ZEL_LOG_TRACE("Fetched value from xenstore {key=" << key << "}: " << value);
    return value;
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Exception: "
                  << "Unable to fetch key " << key << " value from XenStore: " << e.GetDescription());
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("interrupted");
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: "
                  << "Unable to fetch key " << key << " value from XenStore: " << e.what());
  }
  return std::string();
}

}  // namespace vmdata

std::string Environment::GetVmDataValue(const std::string& key) {
  ZEL_TRACE();
  // The query through the hypervisor's management classes exists only on Windows; here the client program is
  // the one route, so there is nothing to fall back to.
  ZEL_LOG_DEBUG("VM data query not supported on this platform {key=" << key << "}");
  return std::string();
}

}  // namespace zel
