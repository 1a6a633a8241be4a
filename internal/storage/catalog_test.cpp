/*
 * Exercises the store's connections, folders, catalogue records, workspace snapshot and
 * preferences through its public calls, then checks what a later read returns. Where the API would
 * hide a detail or refuse a value, a RawDB opened on the same path reads or damages the rows
 * directly. The three suites are aliases of one fixture, StoreTest, and differ only in name. Tests
 * that depend on recency call tick() between saves, because update times count in milliseconds and
 * two quick saves could otherwise tie.
 */
#include <set>
#include <thread>

#include "internal/storage/testutil_test.h"

namespace storage::testing {
namespace {

using core::Connection;

// Sets only the fields that import matching compares, jump chain aside; the ID stays empty, so a
// save creates a row, and the keep-alive stays 0 unless a test sets it.
Connection host(std::string name, std::string hostName, std::string user = "root", std::int64_t port = 22) {
  Connection c;
  c.Name = std::move(name);
  c.Host = std::move(hostName);
  c.Username = std::move(user);
  c.Port = port;
  return c;
}

// Sleeps past the current millisecond so that update times differ.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

using ConnectionsTest = StoreTest;

// A keep-alive of 0 has two meanings: on a new host it is unset and becomes 15, on a saved host it
// is a choice and must stay 0. The second save carries the ID from the first, which is what makes
// it a resave.
TEST_F(ConnectionsTest, SaveFillsDefaultsAndKeepsExplicitKeepAliveOnResave) {
  Connection c;
  c.Name = "web";
  c.Host = "example.org";
  auto saved = store().SaveConnection(Bg(), c);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->ID.starts_with("conn_"));
  // Five characters for "conn_" and sixteen for the rest of the ID.
  EXPECT_EQ(saved->ID.size(), 21u);
  EXPECT_EQ(saved->GroupName, "默认分组");
  EXPECT_EQ(saved->Port, 22);
  EXPECT_EQ(saved->KeepAliveSec, 15);
  EXPECT_GT(saved->UpdatedAt, 0);

  saved->KeepAliveSec = 0;
  ASSERT_TRUE(store().SaveConnection(Bg(), *saved));
  auto list = store().ListConnections(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().KeepAliveSec, 0);

  // The row builder alone never applies the keep-alive default.
  Connection fresh = host("raw", "h");
  // The statement is built but not executed, so this host never reaches the table.
  auto [built, st] = store().connectionStatement(fresh);
  EXPECT_EQ(built.KeepAliveSec, 0);
  EXPECT_TRUE(built.ID.starts_with("conn_"));
}

// Text and number fields get distinct values away from their defaults, so a column that is missing
// from the upsert or read at the wrong position breaks the comparison of whole records.
TEST_F(ConnectionsTest, RoundTripsEveryFieldAndRevivesSoftDeletedRows) {
  Connection c = host("db", "10.1.2.3", "admin", 2222);
  c.FolderID = "fld_1";
  c.GroupName = "生产";
  c.AuthType = "password";
  c.CredentialSecretID = "sec_a";
  c.KeyID = "key_b";
  c.TOTPSecretID = "sec_t";
  c.TOTPPromptHint = "Verification";
  c.JumpChain = std::vector<std::string>{"conn_j1", "user@jump:22"};
  c.ProxyID = "prx_1";
  // The angle brackets have to come back unchanged from the JSON column.
  c.Tags = std::vector<std::string>{"a", "<b>"};
  c.Favorite = true;
  c.SortOrder = 7;
  c.InitialDir = "/srv";
  c.KeepAliveSec = 30;
  c.AllowLegacyCrypto = true;
  c.MonitorEnabled = true;
  c.AllowMCP = true;
  c.LastConnectedAt = 1234;
  auto saved = store().SaveConnection(Bg(), c);
  ASSERT_TRUE(saved);
  auto list = store().ListConnections(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), *saved);

  ASSERT_TRUE(store().DeleteConnection(Bg(), saved->ID));
  EXPECT_TRUE(store().ListConnections(Bg())->empty());
  // The saved record still carries its ID, so this save hits the deleted row and must revive it
  // instead of adding a second one.
  saved->Name = "db again";
  ASSERT_TRUE(store().SaveConnection(Bg(), *saved));
  list = store().ListConnections(Bg());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Name, "db again");
  // Reads the column itself, because the list shows only that the row is visible again. No WHERE
  // is needed: the table holds a single row.
  RawDB raw(path());
  EXPECT_EQ(raw.One("SELECT deleted_at FROM connections"), "0");
}

// A list that is absent and a list that is empty are different values and are written as null and
// [] in JSON. On reading, text that is not a JSON array gives an absent list instead of failing
// the whole listing.
TEST_F(ConnectionsTest, ListsStoreNullAndEmptyDistinctlyAndIgnoreBadJSON) {
  Connection absent = host("absent", "h1");
  Connection empty = host("empty", "h2");
  empty.Tags = std::vector<std::string>{};
  auto a = store().SaveConnection(Bg(), absent);
  auto e = store().SaveConnection(Bg(), empty);
  ASSERT_TRUE(a && e);
  RawDB raw(path());
  EXPECT_EQ(raw.One("SELECT tags_json FROM connections WHERE id = '" + a->ID + "'"), "null");
  EXPECT_EQ(raw.One("SELECT tags_json FROM connections WHERE id = '" + e->ID + "'"), "[]");
  // Rows written by someone else with malformed lists still list.
  ASSERT_EQ(
      raw.Exec("UPDATE connections SET jump_chain_json = '[\"x\",' WHERE id = '" + a->ID +
               "'; UPDATE connections SET jump_chain_json = '{\"a\":1}', tags_json = '' WHERE id = '" + e->ID + "'"),
      "");
  auto list = store().ListConnections(Bg());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // Both jump chains are now unusable, one cut off and one an object. The tags are absent for two
  // reasons: the first row still holds null, the second holds empty text.
  for (const auto& c : *list) {
    EXPECT_FALSE(c.JumpChain.has_value()) << c.Name;
    EXPECT_FALSE(c.Tags.has_value()) << c.Name;
  }
}

// Rows are inserted raw so that their times are fixed numbers and not taken from the clock.
TEST_F(ConnectionsTest, ListOrderFavouritesThenOrderThenRecency) {
  RawDB raw(path());
  // favorite, sort_order, last_connected_at, updated_at
  ASSERT_EQ(raw.Exec("INSERT INTO connections (id, name, host, updated_at, favorite, sort_order, last_connected_at) "
                     "VALUES ('c1', 'plain-old', 'h', 10, 0, 0, 0), ('c2', 'fav-b', 'h', 10, 1, 0, 0), "
                     "('c3', 'plain-recent', 'h', 10, 0, 0, 50), ('c4', 'fav-a', 'h', 20, 1, 0, 0), "
                     "('c5', 'plain-updated', 'h', 30, 0, 0, 0), ('c6', 'ordered', 'h', 1, 0, -1, 0)"),
            "");
  auto list = store().ListConnections(Bg());
  ASSERT_TRUE(list);
  // Favourites lead, with c4 (updated 20) before c2 (10). Then c6 goes ahead on sort order -1
  // although it is the oldest, c3 on its connection time of 50, and c5 (updated 30) before c1
  // (10).
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"fav-a", "fav-b", "ordered", "plain-recent", "plain-updated", "plain-old"}));
}

// An import that matches a saved host updates that row and keeps what the user arranged locally:
// folder, group, favourite, tags, order, keep-alive and last connection.
TEST_F(ConnectionsTest, ImportMergesIntoTheBestMatch) {
  Connection full = host("Web", "Example.ORG", "root", 22);
  full.FolderID = "fld_keep";
  full.GroupName = "keep";
  full.Favorite = true;
  full.Tags = std::vector<std::string>{"t"};
  full.SortOrder = 3;
  full.KeepAliveSec = 40;
  full.AuthType = "password";
  full.CredentialSecretID = "sec_pw";
  full.LastConnectedAt = 999;
  auto saved = store().SaveConnection(Bg(), full);
  ASSERT_TRUE(saved);

  // Same name (case and spaces aside), host (case aside), user and port.
  Connection in = host("  web ", "example.org", "root", 0);
  in.AuthType = "key";
  auto r = store().UpsertImportedConnection(Bg(), in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Created);
  EXPECT_EQ(r->Conn.ID, saved->ID);
  EXPECT_EQ(r->Conn.FolderID, "fld_keep");
  EXPECT_EQ(r->Conn.GroupName, "keep");
  EXPECT_TRUE(r->Conn.Favorite);
  EXPECT_EQ(r->Conn.Tags, full.Tags);
  EXPECT_EQ(r->Conn.SortOrder, 3);
  EXPECT_EQ(r->Conn.KeepAliveSec, 40);
  EXPECT_EQ(r->Conn.LastConnectedAt, 999);
  EXPECT_EQ(r->Conn.AuthType, "password");  // import carried no credential: kept
  EXPECT_EQ(r->Conn.CredentialSecretID, "sec_pw");
  // Folding is for comparison only; the name is stored exactly as imported, spaces included.
  EXPECT_EQ(r->Conn.Name, "  web ");
  EXPECT_EQ(store().ListConnections(Bg())->size(), 1u);
}

// Name, host and user agree but the port does not, which is a weaker match: the row keeps its ID
// and takes the new port, and its last connection time starts again at 0.
TEST_F(ConnectionsTest, ImportRankOneOnOtherPortReplacesAuthAndTimes) {
  Connection first = host("box", "h.example", "u", 22);
  first.AuthType = "password";
  first.CredentialSecretID = "sec_old";
  first.LastConnectedAt = 500;
  auto saved = store().SaveConnection(Bg(), first);
  ASSERT_TRUE(saved);
  Connection in = host("BOX", "h.example", "u", 2200);
  // The imported login carries no credential id, yet it replaces the saved one and clears sec_old,
  // whereas the key login in the test before left the saved password in place.
  in.AuthType = "agent";
  auto r = store().UpsertImportedConnection(Bg(), in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Created);
  EXPECT_EQ(r->Conn.ID, saved->ID);
  EXPECT_EQ(r->Conn.Port, 2200);
  EXPECT_EQ(r->Conn.LastConnectedAt, 0);
  EXPECT_EQ(r->Conn.AuthType, "agent");
  EXPECT_EQ(r->Conn.CredentialSecretID, "");
}

// Two saved rows compete for one import. The first agrees on name, host and user but has port
// 2222; the second has another name but the exact host, user and port. The exact address has to
// win.
TEST_F(ConnectionsTest, ImportRankTwoBeatsEarlierRankOne) {
  auto nameOnly = store().SaveConnection(Bg(), host("srv", "a.example", "u", 2222));
  tick();
  auto addr = store().SaveConnection(Bg(), host("other name", "a.example", "u", 22));
  ASSERT_TRUE(nameOnly && addr);
  auto r = store().UpsertImportedConnection(Bg(), host("srv", "a.example", "u", 22));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Conn.ID, addr->ID);
}

// Covers three outcomes for a single import: no match creates a host with the default keep-alive,
// a host in the group "SSH Config" matches by name alone, and a deleted host is passed over.
TEST_F(ConnectionsTest, ImportCreatesOrMatchesSshConfigByName) {
  auto r = store().UpsertImportedConnection(Bg(), host("new", "n.example"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Created);
  EXPECT_EQ(r->Conn.KeepAliveSec, 15);

  Connection cfg = host("alias", "old.example", "x");
  cfg.GroupName = "SSH Config";
  auto saved = store().SaveConnection(Bg(), cfg);
  ASSERT_TRUE(saved);
  // Host and user both differ from the saved row, so only the name, compared without case, can
  // have led to it.
  r = store().UpsertImportedConnection(Bg(), host("ALIAS", "new.example", "y"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Created);
  EXPECT_EQ(r->Conn.ID, saved->ID);
  EXPECT_EQ(r->Conn.Host, "new.example");

  // A deleted host never matches.
  ASSERT_TRUE(store().DeleteConnection(Bg(), saved->ID));
  // The name and host equal those the deleted row now holds, so the deletion alone explains why a
  // new row is made.
  r = store().UpsertImportedConnection(Bg(), host("alias", "new.example", "y"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Created);
  EXPECT_NE(r->Conn.ID, saved->ID);
}

// A batch must find saved hosts as single imports do, with one difference: two entries of the same
// batch never end up in one row just because they share an address.
TEST_F(ConnectionsTest, ImportBatchMatchesAsOneByOneAndSeesItsOwnRows) {
  auto saved = store().SaveConnection(Bg(), host("Ärger", "Ä.example", "u", 22));
  ASSERT_TRUE(saved);
  std::vector<Connection> batch = {
      host(" ärger", "ä.example", "u", 0),  // name and host folded: the saved host
      host("one", "same.example", "u", 22),  // new
      host("two", "same.example", "u", 22),  // same address as the row before it: still its own host
      host("three", "t.example", "u", 22),   // new
  };
  auto r = store().UpsertImportedConnections(Bg(), batch);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  // The match needs case folding beyond ASCII, for Ä in both name and host, as well as the trimmed
  // space and port 0 read as 22.
  EXPECT_FALSE((*r)[0].Created);
  EXPECT_EQ((*r)[0].Conn.ID, saved->ID);
  EXPECT_TRUE((*r)[1].Created);
  EXPECT_TRUE((*r)[2].Created);
  EXPECT_TRUE((*r)[3].Created);
  EXPECT_EQ((*r)[3].Conn.KeepAliveSec, 15);
  auto list = store().ListConnections(Bg());
  ASSERT_TRUE(list);
  // A set is used because the order of the list is not the point here. The saved "Ärger" is gone
  // from it, since the import renamed that row to " ärger".
  std::set<std::string> names;
  for (const auto& c : *list) names.insert(c.Name);
  EXPECT_EQ(names, (std::set<std::string>{" ärger", "one", "two", "three"}));
  // The same batch again only updates, each host its own row.
  r = store().UpsertImportedConnections(Bg(), batch);
  ASSERT_TRUE(r);
  // Results stand at the same index as their input, so each name can be checked against its batch
  // entry; a swap between "one" and "two" would show here.
  for (std::size_t i = 0; i < r->size(); ++i) {
    EXPECT_FALSE((*r)[i].Created) << (*r)[i].Conn.Name;
    EXPECT_EQ((*r)[i].Conn.Name, batch[i].Name);
  }
  EXPECT_EQ(store().ListConnections(Bg())->size(), 4u);
}

// Two aliases of one address: an import never merges them or turns one into
// the other while the file lists both, and a renamed alias with the same
// route still updates its host.
TEST_F(ConnectionsTest, ImportKeepsAliasesOfOneAddressApart) {
  Connection direct = host("web-direct", "web.example", "u", 22);
  Connection via = host("web-via-bastion", "web.example", "u", 22);
  // The jump chain is the only difference in route between the two entries; host, user and port
  // are equal.
  via.JumpChain = std::vector<std::string>{"bastion"};
  auto r = store().UpsertImportedConnections(Bg(), {direct, via});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)[0].Created);
  EXPECT_TRUE((*r)[1].Created);
  // Copied out because r is assigned again below.
  const std::string directID = (*r)[0].Conn.ID;

  // Another import with a new alias of the same address and route, while the
  // batch still lists web-direct: web-direct keeps its row.
  Connection other = host("web-again", "web.example", "u", 22);
  // The new alias stands first on purpose: handled strictly in order by address, it would take the
  // row of web-direct before that entry got its turn.
  r = store().UpsertImportedConnections(Bg(), {other, direct});
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].Created);
  EXPECT_FALSE((*r)[1].Created);
  EXPECT_EQ((*r)[1].Conn.ID, directID);
  // Names that differ only in case are two aliases to ssh: two hosts.
  r = store().UpsertImportedConnections(Bg(), {host("Q4", "q.example", "u", 22), host("q4", "q.example", "u", 22)});
  ASSERT_TRUE(r);
  // Within a batch an exact name tells entries apart, although a single import compares names
  // without case.
  EXPECT_NE((*r)[0].Conn.ID, (*r)[1].Conn.ID);
  // The order is reversed, so pairing by position or by folded name could give each entry the
  // other's row.
  r = store().UpsertImportedConnections(Bg(), {host("q4", "q.example", "u", 22), host("Q4", "q.example", "u", 22)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Conn.Name, "q4");
  EXPECT_EQ((*r)[1].Conn.Name, "Q4");
  EXPECT_FALSE((*r)[0].Created || (*r)[1].Created);
  // The five are web-direct, web-via-bastion, web-again, Q4 and q4.
  EXPECT_EQ(store().ListConnections(Bg())->size(), 5u);

  // The file renamed web-again: with the same route, its host is updated.
  r = store().UpsertImportedConnections(Bg(), {host("web-renamed", "web.example", "u", 22)});
  ASSERT_TRUE(r);
  // Neither web-direct nor web-again is listed in this batch, so a row with that route is free to
  // be renamed. The test does not fix which of them is taken, only that no host is added.
  EXPECT_FALSE((*r)[0].Created);
  EXPECT_EQ(store().ListConnections(Bg())->size(), 5u);
}

// Recording a connection looks at the ID only. An unknown ID succeeds without effect, and a
// deleted host gets the time but stays deleted, so a late call cannot bring it back into the list.
TEST_F(ConnectionsTest, TouchMatchesByIdAloneAndUnknownIsNoError) {
  EXPECT_TRUE(store().TouchConnectionConnected(Bg(), "conn_missing"));
  auto saved = store().SaveConnection(Bg(), host("t", "h"));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(store().DeleteConnection(Bg(), saved->ID));
  ASSERT_TRUE(store().TouchConnectionConnected(Bg(), saved->ID));
  RawDB raw(path());
  EXPECT_NE(raw.One("SELECT last_connected_at FROM connections"), "0");
  EXPECT_NE(raw.One("SELECT deleted_at FROM connections"), "0");
  EXPECT_TRUE(store().ListConnections(Bg())->empty());
}

// Saving a folder again changes its name but not its creation time.
TEST_F(ConnectionsTest, FoldersKeepCreationTimeAndListInOrder) {
  core::Folder f;
  f.Name = "b";
  auto a = store().SaveFolder(Bg(), f);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ID.starts_with("fld_"));
  EXPECT_GT(a->CreatedAt, 0);
  core::Folder renamed = *a;
  renamed.Name = "b2";
  // A wrong creation time is passed in deliberately; the final check expects the one from the
  // first save.
  renamed.CreatedAt = 1;
  ASSERT_TRUE(store().SaveFolder(Bg(), renamed));
  core::Folder first;
  first.Name = "first";
  // A negative order puts this folder ahead of the earlier one, which has the default order.
  first.SortOrder = -1;
  ASSERT_TRUE(store().SaveFolder(Bg(), first));
  auto list = store().ListFolders(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "first");
  EXPECT_EQ((*list)[1].Name, "b2");
  EXPECT_EQ((*list)[1].CreatedAt, a->CreatedAt);
}

using CatalogTest = StoreTest;

// The first-seen time is set once and outlives a changed fingerprint, while the update time moves
// on with each upsert.
TEST_F(CatalogTest, KnownHostsKeepFirstSeenAndMatchExactly) {
  core::KnownHostRecord r{"[Host.example]:2222", "ssh-ed25519", "SHA256:abc", "AAAA", 0, 0};
  ASSERT_TRUE(store().UpsertKnownHost(Bg(), r));
  auto first = store().GetKnownHost(Bg(), r.HostPort);
  ASSERT_TRUE(first && first->has_value());
  // Without the pause both upserts could fall in one millisecond and the strict comparison of
  // update times below would fail.
  tick();
  r.FingerprintSHA256 = "SHA256:changed";
  ASSERT_TRUE(store().UpsertKnownHost(Bg(), r));
  auto second = store().GetKnownHost(Bg(), r.HostPort);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->FirstSeenAt, (*first)->FirstSeenAt);
  EXPECT_GT((*second)->UpdatedAt, (*first)->UpdatedAt);
  EXPECT_EQ((*second)->FingerprintSHA256, "SHA256:changed");

  // A first-seen time given by the caller is kept for a new row. The 0 for the update time is
  // replaced by the current time, which puts this host first in the list.
  core::KnownHostRecord given{"other:22", "ssh-rsa", "SHA256:x", "BBBB", 42, 0};
  tick();
  ASSERT_TRUE(store().UpsertKnownHost(Bg(), given));
  auto list = store().ListKnownHosts(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].HostPort, "other:22");
  EXPECT_EQ((*list)[0].FirstSeenAt, 42);

  // Only the capital H differs from the stored key, and that is enough to miss. The call still
  // succeeds, with an empty optional.
  auto miss = store().GetKnownHost(Bg(), "[host.example]:2222");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->has_value());
  ASSERT_TRUE(store().DeleteKnownHost(Bg(), r.HostPort));
  EXPECT_FALSE(store().GetKnownHost(Bg(), r.HostPort)->has_value());
}

// BindAddr is left unset to see the loopback default, which must appear in the stored row as well
// as in the returned record.
TEST_F(CatalogTest, PortForwardsDefaultBindAddressAndRevive) {
  core::PortForwardRule r;
  r.ConnectionID = "conn_1";
  r.Name = "db";
  r.Kind = "L";
  r.BindPort = 15432;
  r.TargetHost = "127.0.0.1";
  r.TargetPort = 5432;
  r.AutoStart = true;
  auto saved = store().SavePortForward(Bg(), r);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->ID.starts_with("tun_"));
  auto list = store().ListPortForwards(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), *saved);
  EXPECT_EQ(list->front().BindAddr, "127.0.0.1");
  // Saved again with its ID, the rule keeps that ID; the list after the revival below also has to
  // show one row, not two.
  auto again = store().SavePortForward(Bg(), *saved);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, saved->ID);
  ASSERT_TRUE(store().DeletePortForward(Bg(), saved->ID));
  EXPECT_TRUE(store().ListPortForwards(Bg())->empty());
  ASSERT_TRUE(store().SavePortForward(Bg(), *saved));
  EXPECT_EQ(store().ListPortForwards(Bg())->size(), 1u);
}

// Proxies are stored without defaults for protocol and port, and the latest saved is listed first.
TEST_F(CatalogTest, ProxiesStoreAsGivenAndNewestFirst) {
  core::ProxyConfig p;
  p.Name = "first";
  auto a = store().SaveProxy(Bg(), p);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ID.starts_with("prx_"));
  tick();
  // The save worked on its own copy, so p still has an empty ID and the second save creates
  // another proxy instead of overwriting the first.
  p.Name = "second";
  p.Protocol = "socks5";
  p.Host = "127.0.0.1";
  p.Port = 1080;
  p.Username = "u";
  p.PasswordSecretID = "sec_1";
  auto b = store().SaveProxy(Bg(), p);
  ASSERT_TRUE(b);
  auto list = store().ListProxies(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], *b);
  EXPECT_EQ((*list)[1].Protocol, "");
  EXPECT_EQ((*list)[1].Port, 0);
}

// A new store already holds four snippets, hence five after one save. The saved one shares order 2
// with snip_reload_svc and goes before it because it was updated later.
TEST_F(CatalogTest, SnippetsListByOrderThenNewest) {
  core::Snippet s;
  s.Title = "mine";
  s.Template = "uptime";
  s.SortOrder = 2;
  auto saved = store().SaveSnippet(Bg(), s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Category, "");  // the column default is not applied by a save
  auto list = store().ListSnippets(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[1].ID, saved->ID);  // same order as a seed, updated later
  EXPECT_EQ((*list)[2].ID, "snip_reload_svc");
  ASSERT_TRUE(store().DeleteSnippet(Bg(), "snip_nginx_429"));
  // With the seed at the head of the list deleted, the saved snippet moves up from second place to
  // first.
  EXPECT_EQ(store().ListSnippets(Bg())->front().ID, saved->ID);
}

using PrefsTest = StoreTest;

// Before the first save, loading succeeds with an empty optional; that is how a caller tells a
// first start from a failed read.
TEST_F(PrefsTest, WorkspaceSnapshotRoundTrip) {
  auto none = store().LoadWorkspaceSnapshot(Bg());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  WorkspaceSnapshot empty;
  // Tabs is itself optional, so a list that is present but empty must be written as [] and come
  // back present.
  empty.Tabs = std::vector<SnapshotTab>{};
  ASSERT_TRUE(store().SaveWorkspaceSnapshot(Bg(), empty));
  RawDB raw(path());
  // The exact text is compared, so renaming or reordering the JSON keys breaks this test even when
  // a round trip would still work.
  EXPECT_EQ(raw.One("SELECT payload_json FROM workspace_snapshots"),
            R"({"tabs":[],"active_tab_idx":0,"show_wing":false,"stage_mode":0,"sftp_right_side":false})");
  auto loaded = store().LoadWorkspaceSnapshot(Bg());
  ASSERT_TRUE(loaded && loaded->has_value());
  ASSERT_TRUE((*loaded)->Tabs.has_value());
  EXPECT_TRUE((*loaded)->Tabs->empty());

  WorkspaceSnapshot full;
  full.Tabs = std::vector<SnapshotTab>{{true, "", "/home/u", "", 1}, {false, "conn_1", "", "/var/log", 3}};
  full.ActiveTabIdx = 1;
  full.ShowWing = true;
  full.StageMode = 2;
  full.SftpRightSide = true;
  ASSERT_TRUE(store().SaveWorkspaceSnapshot(Bg(), full));
  // The table holds one snapshot: the second save replaces the first instead of adding to a
  // history.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM workspace_snapshots"), "1");
  loaded = store().LoadWorkspaceSnapshot(Bg());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, full);

  // A damaged row is reported, not half-read.
  ASSERT_EQ(raw.Exec(R"(UPDATE workspace_snapshots SET payload_json = '{"tabs":"x"}')"), "");
  EXPECT_FALSE(store().LoadWorkspaceSnapshot(Bg()));
}

// The caller fills dest with its defaults and the stored document is laid over them. A missing
// preference is no error: dest stays as it was and found turns false.
TEST_F(PrefsTest, PreferencesMergeOverDefaultsAndReportBadDocuments) {
  nlohmann::json dest = {{"dark", true}, {"font", {{"size", 12}, {"family", "mono"}}}};
  // Starts as true so that the check below proves the call writes false itself.
  bool found = true;
  ASSERT_TRUE(store().GetPreference(Bg(), PrefUI, dest, &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(dest["dark"], true);

  ASSERT_TRUE(store().SetPreference(Bg(), PrefUI, R"({"font":{"size":14},"extra":1})"));
  ASSERT_TRUE(store().GetPreference(Bg(), PrefUI, dest, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(dest["dark"], true);
  // Objects are merged key by key: the stored font has only a size, so 14 replaces 12 while the
  // default family stays. A plain overwrite of "font" would lose "mono".
  EXPECT_EQ(dest["font"]["size"], 14);
  EXPECT_EQ(dest["font"]["family"], "mono");
  EXPECT_EQ(dest["extra"], 1);

  // Refused before anything is written.
  EXPECT_FALSE(store().SetPreference(Bg(), PrefUI, "{not json"));
  // The text comes back exactly as first given, which also shows that the refused document left
  // the old one in place.
  EXPECT_EQ(**store().GetPreferenceText(Bg(), PrefUI), R"({"font":{"size":14},"extra":1})");

  RawDB raw(path());
  // The damage has to be done through the raw connection, since SetPreference refuses text that
  // does not parse.
  ASSERT_EQ(raw.Exec("UPDATE preferences SET value_json = '{oops' WHERE key = 'ui_prefs'"), "");
  auto st = store().GetPreference(Bg(), PrefUI, dest, &found);
  EXPECT_FALSE(st);
  // found tells whether a row exists, not whether it could be read; together with the failed
  // status it separates a damaged preference from a missing one.
  EXPECT_TRUE(found);
}

// Writes a preference and removes a secret it no longer needs in one call. The secret goes only if
// its kind equals the one named; the preference is written either way.
TEST_F(PrefsTest, ReplacingAPreferenceRemovesTheNamedSecretOfThatKind) {
  TestSealer vault;
  // An empty ID asks for a new secret, and the ID made for it is the value returned.
  auto oldKey = store().PutSecret(Bg(), &vault, "", core::SecretKind::AIAPIKey, core::AsBytes("sk-old"));
  auto otherKind = store().PutSecret(Bg(), &vault, "", core::SecretKind::Password, core::AsBytes("pw"));
  ASSERT_TRUE(oldKey && otherKind);
  ASSERT_TRUE(store().SetPreferenceRemovingSecret(Bg(), PrefAIConfig, R"({"profiles":[]})", *oldKey,
                                                  core::SecretKind::AIAPIKey));
  // The lookup uses the right kind, so the error comes from the secret being gone and not from a
  // kind that differs.
  EXPECT_TRUE(core::Is(store().GetSecret(Bg(), &vault, *oldKey, core::SecretKind::AIAPIKey).error(), ErrNotFound()));
  // A kind that differs leaves the secret alone.
  ASSERT_TRUE(store().SetPreferenceRemovingSecret(Bg(), PrefAIConfig, R"({"profiles":[1]})", *otherKind,
                                                  core::SecretKind::AIAPIKey));
  // The password is still readable although its ID was passed for removal, because the call named
  // the kind AIAPIKey.
  EXPECT_TRUE(store().GetSecret(Bg(), &vault, *otherKind, core::SecretKind::Password));
  // The second document is in place, so a secret that was left alone did not hold back the write.
  EXPECT_EQ(**store().GetPreferenceText(Bg(), PrefAIConfig), R"({"profiles":[1]})");
}

}  // namespace
}  // namespace storage::testing
