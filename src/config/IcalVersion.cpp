/*
 * Returns the version text of the libical header, fixed at compile time.
 */
#include "config/IcalVersion.h"

#include <libical/ical.h>

namespace zel {

std::string IcalLibraryVersion() {
  return ICAL_VERSION;
}

}  // namespace zel
