#include "tasks/Dispatcher.h"
#include "tasks/Singletons.h"
#include "tasks/Taskmaster.h"

namespace zel {

Dispatcher* Dispatcher::GetInstance() {
  // The Taskmaster's accessor runs inside this one's lock: the Dispatcher's lock always comes first.
  return GetOrCreateSingleton<Dispatcher>([] { return new Dispatcher(Taskmaster::GetInstance()); });
}

}  // namespace zel
