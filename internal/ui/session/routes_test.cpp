/*
 * Builds small catalogues by hand, walks routes over them and compares the outcome with literal
 * expectations. A helper makes the saved hosts, and another flattens a finished route into short
 * strings, so a whole hop order is checked in one comparison. Failures are compared by their full
 * message text, so rewording a message means changing it here too. The later tests check that a
 * catalogue cut down for one dial gives the same routes and errors as the full one, and that hop
 * IDs are found and secrets wiped without losing the rest of the hop.
 */
#include "internal/ui/session/routes.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

// The host is derived from the name, so "C" answers at C.example.net; the lookups by host below
// rely on that.
core::Connection conn(std::string id, std::string name, std::vector<std::string> jumps = {}) {
  core::Connection c;
  c.ID = id;
  c.Name = name;
  c.Host = name + ".example.net";
  c.Port = 22;
  c.Username = "root";
  if (!jumps.empty()) c.JumpChain = jumps;
  return c;
}

// A hop without an ID was built from the reference itself and is printed as user@host, so an
// expectation also tells whether an entry matched a saved host.
std::vector<std::string> names(const std::vector<core::Connection>& r) {
  std::vector<std::string> out;
  for (const auto& c : r) out.push_back(c.ID.empty() ? c.Username + "@" + c.Host : c.Name);
  return out;
}

TEST(Routes, Shapes) {
  dialCatalog cat;
  cat.connections = {conn("c_a", "A", {"c_c"}), conn("c_b", "B"), conn("c_c", "C"), conn("c_t", "T", {"c_a", "b"}),
                     conn("c_d", "D", {"c_b", "c_b"})};
  auto single = cat.route(conn("c_x", "X"));
  ASSERT_TRUE(single);
  EXPECT_EQ(names(*single), (std::vector<std::string>{"X"}));
  // T jumps through A and then "b", and A itself needs C. A's own jump goes in front of it and "b"
  // finds B ignoring case, which gives C, A, B, T.
  auto nested = cat.route(cat.connections[3]);
  ASSERT_TRUE(nested) << nested.error().Message();
  EXPECT_EQ(names(*nested), (std::vector<std::string>{"C", "A", "B", "T"}));
  // The same jump host twice in a row is a valid chain and keeps both nodes; only a host that
  // leads back to itself counts as a loop.
  auto twice = cat.route(cat.connections[4]);
  ASSERT_TRUE(twice);
  EXPECT_EQ(names(*twice), (std::vector<std::string>{"B", "B", "D"}));
  // Lookup by host, ignoring case; an ad-hoc address hop.
  auto byHost = cat.route(conn("c_y", "Y", {"C.EXAMPLE.NET", "ops@10.9.8.7:2200"}));
  ASSERT_TRUE(byHost) << byHost.error().Message();
  EXPECT_EQ(names(*byHost), (std::vector<std::string>{"C", "ops@10.9.8.7", "Y"}));
  EXPECT_EQ((*byHost)[1].Port, 2200);
  EXPECT_EQ((*byHost)[1].AuthType, "agent");
}

// Saved hosts whose names differ only in case (as `Host Bastion` and `Host
// bastion` of one OpenSSH configuration import): a jump entry takes the one
// named exactly so, whichever comes first; one that names neither exactly
// and both ignoring case takes neither, is dialled as written and told.
TEST(Routes, ExactNameWinsOverCaseOnlyMatches) {
  dialCatalog cat;
  cat.connections = {conn("c_u", "Bastion"), conn("c_l", "bastion"), conn("c_w", "Web")};
  cat.connections[0].Host = "10.0.0.1";
  cat.connections[1].Host = "10.0.0.2";
  // "Bastion" stands first in the list, so the "bastion" round shows that the exact name decides
  // and not the position.
  for (const char* name : {"Bastion", "bastion"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> notes;
    auto r = cat.route(conn("c_t", "T", {name}), &notes);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(names(*r), (std::vector<std::string>{name, "T"}));
    EXPECT_TRUE(notes.empty());
  }
  std::vector<std::string> notes;
  auto oneByCase = cat.route(conn("c_t", "T", {"WEB"}), &notes);
  ASSERT_TRUE(oneByCase);
  EXPECT_EQ(names(*oneByCase), (std::vector<std::string>{"Web", "T"}));
  EXPECT_TRUE(notes.empty());
  // `notes` is still empty after the WEB lookup, so the single note counted below comes from this
  // route.
  auto two = cat.route(conn("c_t", "T", {"BASTION"}), &notes);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(names(*two), (std::vector<std::string>{"root@BASTION", "T"}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("「BASTION」"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("Bastion、bastion"), std::string::npos) << notes[0];
}

TEST(Routes, Errors) {
  dialCatalog cat;
  cat.connections = {conn("c_t", "T", {"c_t"}), conn("c_p", "P")};
  // The catalogue's proxy list is empty, so this ID can't be resolved.
  cat.connections[1].ProxyID = "px_gone";
  struct Case {
    core::Connection target;
    std::string want;
  };
  // The limit counts the target: seven jumps and Z make 8 nodes and pass, while eight jumps make 9
  // and fail.
  std::vector<std::string> seven, eight;
  for (int i = 0; i < 8; ++i) {
    auto c = conn("c_j" + std::to_string(i), "J" + std::to_string(i));
    cat.connections.push_back(c);
    if (i < 7) seven.push_back(c.ID);
    eight.push_back(c.ID);
  }
  auto ok7 = cat.route(conn("c_z", "Z", seven));
  ASSERT_TRUE(ok7);
  EXPECT_EQ(ok7->size(), 8u);
  // The missing proxy fails the route whether P is the target or a jump. In the last case the
  // blank entry raises no error but keeps its place in the count, so "bad host!" is reported as
  // entry 2.
  const Case cases[] = {
      {cat.connections[0], "检测到循环 ProxyJump 跳板配置"},
      {conn("c_z", "Z", eight), "SSH 连接链最多支持 8 个节点"},
      {cat.connections[1], "连接使用的出站代理已移除，请重新选择"},
      {conn("c_z", "Z", {"c_p"}), "连接使用的出站代理已移除，请重新选择"},
      {conn("c_z", "Z", {"conn_missing"}), "第 1 个跳板配置无效"},
      {conn("c_z", "Z", {"  ", "bad host!"}), "第 2 个跳板配置无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = cat.route(c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// A dial's catalogue holds only what the route needs, and routes walked over
// it come out as over the whole list: the same hosts, the same errors.
TEST(Routes, CatalogOfADialHoldsTheRouteOnly) {
  std::vector<core::Connection> all = {
      conn("c_a", "A", {"c_c"}),       conn("c_b", "B"), conn("c_c", "C"), conn("c_t", "T", {"c_a", "b"}),
      conn("c_loop", "L", {"c_loop"}), conn("c_u", "U"), conn("c_p", "P")};
  all[6].ProxyID = "px_gone";
  std::vector<core::SSHKeyRecord> keys(2);
  std::vector<core::ProxyConfig> proxies(1);
  // The view only points into the three vectors, so they must stay alive and must not grow while
  // it is used.
  const catalogView whole{all, keys, proxies};
  struct Case {
    core::Connection target;
    std::vector<std::string> held;  // names, in the catalogue's order
  };
  // Besides plain routes, the cases cover a loop, a missing proxy and an unknown ID, because the
  // reduced catalogue has to keep the hosts that make a route fail as well.
  const Case cases[] = {
      {all[3], {"A", "B", "C", "T"}},
      // A tab's copy of T with no jumps: the saved T and its route come too.
      {conn("c_t", "T"), {"A", "B", "C", "T"}},
      {conn("c_x", "X", {"C.EXAMPLE.NET", "ops@10.9.8.7:2200"}), {"C"}},
      {all[4], {"L"}},
      {conn("c_z", "Z", {"c_p"}), {"P"}},
      {conn("c_z", "Z", {"conn_missing"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.Name);
    dialCatalog cat = routeCatalog(whole, {&c.target});
    std::vector<std::string> held;
    for (const auto& h : cat.connections) held.push_back(h.Name);
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(cat.keys.size(), 2u);
    EXPECT_EQ(cat.proxies.size(), 1u);
    // Both routes must agree on success first; only then are the hosts or the messages compared,
    // since reading a value from a failed result would be wrong.
    auto fromWhole = whole.route(c.target), fromCat = cat.route(c.target);
    ASSERT_EQ(bool(fromWhole), bool(fromCat));
    if (fromWhole) {
      EXPECT_EQ(names(*fromCat), names(*fromWhole));
    } else {
      EXPECT_EQ(fromCat.error().Message(), fromWhole.error().Message());
    }
  }
}

// A name shared by two hops gives no ID rather than the first match, and the comparison is
// case-sensitive, so "Edge" doesn't find "edge".
TEST(Routes, AuthIDs) {
  std::vector<ssh::ResolvedHop> hops(3);
  hops[0].Conn = conn("c_1", "edge");
  hops[1].Conn = conn("c_2", "dup");
  hops[2].Conn = conn("c_3", "dup");
  EXPECT_EQ(authConnectionID(hops, "edge"), "c_1");
  EXPECT_EQ(authConnectionID(hops, "dup"), "");
  EXPECT_EQ(authConnectionID(hops, "Edge"), "");

  hops[0].Password = "pw";
  hops[0].PrivateKey = core::SecretBytes(std::string_view("key"));
  hops[0].Passphrase = core::SecretBytes(std::string_view("pp"));
  hops[0].TOTPSeed = "seed";
  hops[0].ProxyPass = "proxy";
  // An engaged proxy record lets the check below show that wiping ProxyPass leaves the proxy
  // configuration itself in place.
  hops[0].Proxy = core::ProxyConfig{};
  clearRouteSecrets(hops);
  EXPECT_TRUE(hops[0].Password.empty() && hops[0].PrivateKey.empty() && hops[0].Passphrase.empty() &&
              hops[0].TOTPSeed.empty() && hops[0].ProxyPass.empty());
  EXPECT_TRUE(hops[0].Proxy.has_value());
  EXPECT_EQ(hops[0].Conn.ID, "c_1");
}

}  // namespace
}  // namespace workspace
