// The quick-connect parser: one line such as "ssh -p 2222 admin@10.0.0.5" or
// "root@[2001:db8::1]:22 -J bastion,edge" becomes an unsaved Connection. The
// host directory, the host editor, the endpoint display and the command line
// (for jump hosts given as addresses) share it.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/records.h"

namespace core {

// Parses `text` into a connection in the group "快速连接" with agent
// authentication, keep-alive 15 s and telemetry on; name and host are the
// parsed address, the port defaults to 22 and the user to "root". Options:
// -p/-P PORT (or -pPORT), -l USER, -J HOST[,HOST...] (repeatable). Errors
// carry the user-facing Chinese texts; no partial connection is returned.
Result<Connection> ParseQuickConnect(std::string_view text);

// A port by the one rule (ParsePort: digits only, 1..65535), else the error
// "SSH 端口应为 1–65535".
Result<std::int64_t> quickConnectPort(std::string_view text);

// True for an IPv4 or IPv6 address (a zone allowed), or a non-empty name made
// of letters and decimal digits of any script, "-", "." and "_".
bool isQuickConnectHost(std::string_view text);

}  // namespace core
