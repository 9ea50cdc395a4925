/*
 * Builds the process-wide Taskmaster with default seams on first use.
 */
#include "tasks/Singletons.h"

#include "tasks/Taskmaster.h"

namespace zel {

Taskmaster* Taskmaster::GetInstance() {
  return GetOrCreateSingleton<Taskmaster>([] { return new Taskmaster(); });
}

}  // namespace zel
