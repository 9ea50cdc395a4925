#pragma once

// sd_notify without libsystemd: a service started by systemd with Type=notify finds the path of a datagram socket
// in NOTIFY_SOCKET (a file-system path, or an abstract name written with a leading "@") and sends its state there
// as newline-separated "NAME=value" lines.
//
// Sending is best effort: a failure is reported by the result and changes nothing. Any thread; each call opens
// and closes its own socket.

#include <string>

namespace zel {

inline constexpr char kNotifySocketVariable[] = "NOTIFY_SOCKET";

class SystemdNotifier {
 public:
  // The socket of the variable NOTIFY_SOCKET; none when it is unset or empty.
  static SystemdNotifier FromEnvironment();

  // An empty address: a notifier that sends nothing.
  explicit SystemdNotifier(std::string address);

  bool IsActive() const { return !mAddress.empty(); }
  const std::string& GetAddress() const { return mAddress; }

  // Sends text as one datagram. False when inactive, when the address does not fit a socket address, or when the
  // socket cannot be made or the send fails.
  bool Notify(const std::string& text) const;

 private:
  std::string mAddress;
};

}  // namespace zel
