#pragma once

// What the service host needs of the agent: start it, stop it, and learn whether it has shut itself down. The
// agent's own Start and Stop never run at the same time: the host calls both from its one service thread.

#include <string>

namespace zel {

class RunnableAgent {
 public:
  virtual ~RunnableAgent() = default;

  // Sets up every policy; false (after tearing down what stood) when one cannot be set up.
  virtual bool Start() = 0;
  // Tears down what is set up, newest first, and raises the shutdown flag. Repeatable.
  virtual void Stop() = 0;
  // The shutdown flag: raised by Stop, or by the agent itself (refused credentials). Any thread.
  virtual bool IsShutDown() const = 0;
  // Why the last Start failed, one line for the console; empty when unknown.
  virtual std::string GetStartFailure() const { return std::string(); }
  // Whether the last Start failed, or the started agent shut itself down, because the account service refused the
  // agent's credentials: starting again cannot help until someone registers the agent anew. Any thread.
  virtual bool WereCredentialsRefused() const { return false; }
};

}  // namespace zel
