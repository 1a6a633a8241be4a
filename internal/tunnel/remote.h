// Remote forwarding on one SSH connection: asks the server to listen
// ("tcpip-forward") and hands out the connections it forwards back
// ("forwarded-tcpip" channels). The libssh work runs on the connection's
// owner thread as a step of its loop; one step per connection serves every
// remote listener on it and routes each forwarded channel by its port.
#pragma once

#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/tunnel/netio.h"

namespace ssh {
class Client;
}

namespace tunnel {

// Asks the server to listen on bindAddr:port (the address text is sent
// unchanged; port 0 lets the server choose). Accept fails with
// ssh::ErrClientClosed() once the connection has ended; Close cancels the
// server's listener.
core::Result<std::unique_ptr<Listener>> ListenRemote(const core::Context& ctx,
                                                     const std::shared_ptr<ssh::Client>& client,
                                                     const std::string& bindAddr, int port);

}  // namespace tunnel
