// Display forms of hosts, endpoints and names under the privacy mask. With
// the mask off the texts are only normalised; with it on, addresses, user
// names and names that give them away become "•••". Pure functions of their
// inputs: every frame formats again, nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/records.h"

namespace workspace {

// Three U+2022 bullets.
inline constexpr std::string_view kMaskGlyph = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

std::string displayHost(std::string_view host, bool mask);
std::string displayNetworkEndpoint(std::string_view host, std::int64_t port, bool mask);
// As displayNetworkEndpoint, but with the mask on even hosts that displayHost
// leaves readable (localhost, loopback, unspecified) become the glyph.
std::string displayConnectionEndpoint(std::string_view host, std::int64_t port, bool mask);
// user@endpoint; port 22 (and 0 or below) is left out.
std::string maskEndpoint(std::string_view user, std::string_view host, std::int64_t port, bool mask);
std::string displayConnectionName(const core::Connection& conn, bool mask);
// The session tab's title, as a name of its connection.
std::string displaySessionName(const core::Connection& connCfg, std::string_view title, bool mask);
std::string redactEndpointLabel(std::string_view label, std::string_view user, std::string_view host);
// One jump reference (a connection id, host, name or quick-connect address).
std::string displayJumpRef(std::string_view ref, const std::vector<core::Connection>& conns, bool mask);
// The route line's tooltip: "本机 → " + jumps joined by " → " + " → " + ":port".
std::string hostRouteTooltip(const core::Connection& conn, const std::vector<core::Connection>& conns, bool mask);

}  // namespace workspace
