#include "agent/ScopedSubscriptions.h"

namespace zel {

ScopedSubscriptions::~ScopedSubscriptions() {
  Clear();
}

void ScopedSubscriptions::Subscribe(Dispatcher& dispatcher, const std::string& channel,
                                    const Dispatcher::Handler& handler) {
  // Room first: a connection made must never be lost to a failed insertion.
  mConnections.reserve(mConnections.size() + 1);
  mConnections.push_back(dispatcher.Subscribe(channel, handler));
}

void ScopedSubscriptions::Clear() {
  for (boost::signals2::connection& connection : mConnections) {
    connection.disconnect();
  }
  mConnections.clear();
}

}  // namespace zel
