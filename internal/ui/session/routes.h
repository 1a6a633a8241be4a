// Routes from a saved host to the hops the dialer needs: jump hosts first,
// the target last, at most 8 nodes, each hop's secrets unsealed for one dial
// and wiped by the caller (clearRouteSecrets) as soon as the dial returns.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/ssh/dial.h"

namespace storage {
class Store;
}

namespace workspace {

// The catalogue's lists as they are, read in place (on the thread that owns
// them).
struct catalogView {
  std::span<const core::Connection> connections;
  std::span<const core::SSHKeyRecord> keys;
  std::span<const core::ProxyConfig> proxies;

  // The nodes of `target`'s route, jump hosts first, the target last;
  // `notes` (when given) receives what the user should be told of it (a jump
  // entry that names several saved hosts differing only in case).
  core::Result<std::vector<core::Connection>> route(const core::Connection& target,
                                                    std::vector<std::string>* notes = nullptr) const;
};

// The part of the catalogue a background task needs, copied on the UI thread
// (see routeCatalog).
struct dialCatalog {
  std::vector<core::Connection> connections;
  std::vector<core::SSHKeyRecord> keys;
  std::vector<core::ProxyConfig> proxies;

  // The nodes of `target`'s route, jump hosts first, the target last.
  core::Result<std::vector<core::Connection>> route(const core::Connection& target,
                                                    std::vector<std::string>* notes = nullptr) const;
  operator catalogView() const { return catalogView{connections, keys, proxies}; }
};

// What dials of `targets` need of `all`: the saved hosts their routes pass
// through and their own saved records (by ID), in the catalogue's order, and
// every key and proxy. A route walked over the result picks the same hosts
// and fails the same way as over `all`; the host list is not copied whole.
dialCatalog routeCatalog(const catalogView& all, std::initializer_list<const core::Connection*> targets);

// An ad-hoc jump host from a reference that names no saved host.
core::Result<core::Connection> parseJumpTarget(std::string_view ref);

// Builds the route and unseals every hop's secrets through the store and the
// vault (`sealer` null reads as a locked vault). Non-empty overrides replace
// the target hop's password and TOTP seed. On failure nothing stays unsealed.
core::Result<std::vector<ssh::ResolvedHop>> resolveRoute(const core::Context& ctx, storage::Store& store,
                                                         core::SecretSealer* sealer, std::string_view passwordOverride,
                                                         std::string_view totpOverride, const core::Connection& target,
                                                         const dialCatalog& cat,
                                                         std::vector<std::string>* notes = nullptr);

// Wipes every hop's secrets; Conn and Proxy stay.
void clearRouteSecrets(std::vector<ssh::ResolvedHop>& hops);

// The connection id of the one hop whose name is `hostName`; empty when no
// hop or several hops carry it.
std::string authConnectionID(const std::vector<ssh::ResolvedHop>& hops, std::string_view hostName);

}  // namespace workspace
