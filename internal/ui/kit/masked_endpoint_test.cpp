/*
 * Checks the masked and plain display forms with tables of inputs and literal results. The host
 * table runs the three layers (host, network endpoint, connection endpoint) on the same input, so
 * it shows where they differ. The later tests cover user prefixes, names compared with their
 * connection, and jump references resolved against a list holding one saved connection.
 */
#include "internal/ui/kit/masked_endpoint.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

const std::string G(kMaskGlyph);

TEST(MaskedEndpoint, DisplayHostAndEndpoints) {
  struct Case {
    std::string host;
    std::int64_t port;
    bool mask;
    std::string host_out, net_out, conn_out;
  };
  // The local addresses are the rows where the last column differs from the first two: only
  // displayConnectionEndpoint hides them. The empty host stays empty even when masked, so just
  // ":22" remains.
  const Case cases[] = {
      {"192.168.1.10", 0, true, "192." + G + ".10", "192." + G + ".10", "192." + G + ".10"},
      {"10.0.0.5", 2222, true, "10." + G + ".5", "10." + G + ".5:2222", "10." + G + ".5:2222"},
      {"[2001:db8::1]", 22, true, G, G + ":22", G + ":22"},
      {"fe80::1%eth0", 0, true, G, G, G},
      {"db.example.com", 0, true, G, G, G},
      {"LocalHost", 0, true, "LocalHost", "LocalHost", G},
      {"127.0.0.1", 0, true, "127.0.0.1", "127.0.0.1", G},
      {"::1", 0, true, "::1", "::1", G},
      {"0.0.0.0", 0, true, "0.0.0.0", "0.0.0.0", G},
      {"::", 0, true, "::", "::", G},
      {"  [::1] ", 2200, false, "::1", "[::1]:2200", "[::1]:2200"},
      {"db.example.com", 0, false, "db.example.com", "db.example.com", "db.example.com"},
      {"db.example.com", -1, false, "db.example.com", "db.example.com", "db.example.com"},
      {"", 22, true, "", ":22", ":22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " mask=" + std::to_string(c.mask));
    EXPECT_EQ(displayHost(c.host, c.mask), c.host_out);
    EXPECT_EQ(displayNetworkEndpoint(c.host, c.port, c.mask), c.net_out);
    EXPECT_EQ(displayConnectionEndpoint(c.host, c.port, c.mask), c.conn_out);
  }
}

// Port 22 disappears with the mask on or off, while 2222 stays; an empty user leaves no "@"
// behind.
TEST(MaskedEndpoint, MaskEndpoint) {
  EXPECT_EQ(maskEndpoint("root", "10.0.0.5", 22, true), G + "@10." + G + ".5");
  EXPECT_EQ(maskEndpoint("root", "10.0.0.5", 2222, true), G + "@10." + G + ".5:2222");
  EXPECT_EQ(maskEndpoint("root", "db.example.com", 22, true), G + "@" + G);
  EXPECT_EQ(maskEndpoint("root", "localhost", 22, true), G + "@" + G);
  EXPECT_EQ(maskEndpoint("root", "10.0.0.5", 22, false), "root@10.0.0.5");
  EXPECT_EQ(maskEndpoint("root", "10.0.0.5", 2222, false), "root@10.0.0.5:2222");
  EXPECT_EQ(maskEndpoint("", "10.0.0.5", 0, false), "10.0.0.5");
}

TEST(MaskedEndpoint, ConnectionNames) {
  core::Connection c;
  c.Host = "10.1.2.3";
  c.Username = "root";
  struct Case {
    std::string name, want;
  };
  // The first two names spell the connection's own address and keep its outer numbers; those that
  // merely contain the host or user become the glyph alone.
  const Case cases[] = {
      {"root@10.1.2.3", G + "@10." + G + ".3"},
      {"10.1.2.3:22", "10." + G + ".3:22"},
      {"生产数据库", "生产数据库"},
      {"db 10.1.2.3 primary", G},
      {"root-box", G},
      {"edge via 172.16.5.9", "edge via 172.***.***.9"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.Name = k.name;
    std::string got = displayConnectionName(c, true);
    // A "***" in the expected text only marks the row for looser checks; that text itself is never
    // compared.
    if (k.want.find("***") != std::string::npos) {
      // The vault's display redaction hides the middle of the other address.
      EXPECT_EQ(got.find("16.5"), std::string::npos) << got;
      EXPECT_TRUE(got.starts_with("edge via 172.")) << got;
    } else {
      EXPECT_EQ(got, k.want);
    }
    EXPECT_EQ(displayConnectionName(c, false), k.name);
  }
  // This connection has no host to compare with, so its name comes back unchanged even with the
  // mask on.
  core::Connection local;
  local.Name = "root@10.1.2.3";
  EXPECT_EQ(displayConnectionName(local, true), "root@10.1.2.3");
  // The title takes the place of c.Name, which still holds the last table row.
  EXPECT_EQ(displaySessionName(c, "root@10.1.2.3", true), G + "@10." + G + ".3");
}

TEST(MaskedEndpoint, JumpRefsAndRouteTooltip) {
  core::Connection bastion;
  bastion.ID = "conn_b";
  bastion.Name = "Bastion";
  bastion.Host = "10.0.0.5";
  bastion.Port = 2222;
  bastion.Username = "ops";
  std::vector<core::Connection> conns{bastion};
  EXPECT_EQ(displayJumpRef("conn_b", conns, true), G + "@10." + G + ".5:2222");
  EXPECT_EQ(displayJumpRef("bastion", conns, true), G + "@10." + G + ".5:2222");
  // This text matches no saved connection and does not parse as an address, so nothing of it may
  // show.
  EXPECT_EQ(displayJumpRef("@@@ !!", conns, true), G);
  EXPECT_EQ(displayJumpRef("admin@192.168.9.8:2200", conns, true), G + "@192." + G + ".8:2200");
  EXPECT_EQ(displayJumpRef("conn_b", conns, false), "conn_b");

  core::Connection t;
  t.Port = 22;
  // Without jumps the two ends are joined directly, with no empty hop between them.
  EXPECT_EQ(hostRouteTooltip(t, conns, false), "本机 → :22");
  t.Port = 2222;
  t.JumpChain = std::vector<std::string>{"conn_b", "edge"};
  EXPECT_EQ(hostRouteTooltip(t, conns, false), "本机 → conn_b → edge → :2222");
}

}  // namespace
}  // namespace workspace
