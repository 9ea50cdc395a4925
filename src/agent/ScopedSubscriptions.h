#pragma once

// zel::ScopedSubscriptions: the Dispatcher subscriptions of one owner (a policy), ended together by Clear or when the
// owner goes. Ending a subscription stops new notifications from reaching its handler; a notification already
// running on a worker finishes, so a handler must not rely on more than it holds itself (a shared pointer to the
// state it works on) or on what outlives every notification (the process-wide services).
//
// Threads: Subscribe and Clear are called by the owner's thread, one at a time; the handlers run on Dispatcher
// workers.

#include "tasks/Dispatcher.h"

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include <string>
#include <vector>

namespace zel {

class ScopedSubscriptions : private boost::noncopyable {
 public:
  ScopedSubscriptions() = default;
  // Ends every subscription still held.
  ~ScopedSubscriptions();

  // Subscribes the handler to the channel and keeps the connection. Errors as Dispatcher::Subscribe's (9001 for a
  // name that is no channel); nothing is kept then.
  void Subscribe(Dispatcher& dispatcher, const std::string& channel, const Dispatcher::Handler& handler);
  // Ends every subscription held. Idempotent.
  void Clear();

  std::size_t Size() const { return mConnections.size(); }

 private:
  std::vector<boost::signals2::connection> mConnections;
};

}  // namespace zel
