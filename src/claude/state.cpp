#include "claude/state.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace tw::claude {

BridgeConnection& BridgeConnection::operator=(BridgeConnection&& o) noexcept {
  if (this != &o) {
    close();
    kind = o.kind;
    child_pid = o.child_pid;
    child_stdin = std::move(o.child_stdin);
    socket = std::move(o.socket);
    daemon_pid = o.daemon_pid;
    o.kind = ConnectionKind::Disconnected;
    o.child_pid = -1;
    o.daemon_pid.reset();
  }
  return *this;
}

void BridgeConnection::close() {
  if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
  socket.reset();
  child_stdin.reset();
}

}  // namespace tw::claude
