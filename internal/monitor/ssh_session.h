// Telemetry over a live SSH connection: every collection opens a session
// channel on the connection and runs the probe there with "exec".
#pragma once

#include <memory>

#include "internal/monitor/probe.h"

namespace ssh {
class Client;
}

namespace monitor {

// Opens a session channel on `client` per collection. Standard output and
// standard error come back together; a non-zero exit status is an error
// ("Process exited with status N").
SessionOpener SshOpener(std::shared_ptr<ssh::Client> client);

// CollectOnce over an SSH connection.
core::Result<core::HostMetricsSnapshot> CollectOnce(const core::Context& ctx,
                                                    const std::shared_ptr<ssh::Client>& client, PollerState* state);

}  // namespace monitor
