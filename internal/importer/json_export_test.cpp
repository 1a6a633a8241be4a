#include <gtest/gtest.h>

#include "internal/importer/importer.h"
#include "internal/importer/jsonvalue.h"

namespace importer {
namespace {

ParsedFile parse(std::string_view json, std::string_view path = "/x/export.json", std::string_view kind = "auto") {
  return parseImportJSON(json, path, kind);
}

TEST(JSONReader, KeepsLiteralsAndReportsOffsets) {
  auto v = ReadJSONDocument(
      R"({"a": -0, "b": 99999999999999999999999, "c": 2.50e+3, "a": "last", "s": "\u00e9\ud83d\ude00\ud800x"})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Find("a")->text, "last");  // the last of equal keys wins
  EXPECT_EQ(v->Find("b")->text, "99999999999999999999999");
  EXPECT_EQ(v->Find("c")->text, "2.50e+3");
  EXPECT_EQ(v->Find("s")->text, "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");

  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "invalid or incomplete JSON document"},
      {"  \n", "invalid or incomplete JSON document"},
      {"{\"a\": [1, 2", "invalid or incomplete JSON document"},
      {"tru", "invalid or incomplete JSON document"},
      {"{,}", "invalid JSON at byte 2"},
      {"[01]", "invalid JSON at byte 3"},
      {"[1.]", "invalid JSON at byte 4"},
      {"\"a\tb\"", "invalid JSON at byte 3"},
      {"{} {}", "unexpected data after JSON document"},
      {std::string(kMaxJSONDepth + 1, '['), "JSON nests more than 1000 arrays and objects at byte 1001"},
  };
  for (const auto& c : cases) {
    auto r = ReadJSONDocument(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
}

TEST(JSONExport, TermiusGroupsNestedContainersAndInvalidRecords) {
  auto r = parse(R"({"data": {"groups": [{"id": 7, "label": "Prod"}],
                               "hosts": ["text", {"label": "web", "address": "web.example", "group_id": 7}]}})",
                 "/x/export.json");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"/x/export.json: session 1: skipped invalid session record"}));
  ASSERT_EQ(r.sessions.size(), 1u);
  const auto& s = r.sessions[0];
  EXPECT_EQ(s.Source, "termius_json");
  EXPECT_EQ(s.GroupName, "Prod");
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.AuthType, "agent");
}

TEST(JSONExport, Detection) {
  const std::string termiusKeys = R"([{"label": "a", "host": "a.example"}])";
  EXPECT_EQ(parse(termiusKeys, "/x/My_Connect_Config.JSON").sessions.at(0).Source, "finalshell");
  EXPECT_EQ(parse(termiusKeys, "/x/finalshell.json").sessions.at(0).Source, "termius_json");
  EXPECT_EQ(parse(R"([{"host": "a", "user_name": "u"}])", "/x/a.json").sessions.at(0).Source, "finalshell");
  // No deciding key: the file name, then the hint, then FinalShell.
  EXPECT_EQ(parse(R"([{"host": "a"}])", "/x/termius-backup.json").sessions.at(0).Source, "termius_json");
  EXPECT_EQ(parse(R"({"groups": null, "hosts": [{"host": "a"}]})").sessions.at(0).Source, "termius_json");
  EXPECT_EQ(parse(R"({"groups": {}, "connections": [{"host": "a"}]})").sessions.at(0).Source, "finalshell");
  EXPECT_EQ(parse(R"([{"host": "a"}])").sessions.at(0).Source, "finalshell");
  // One object with a single-record key is the record.
  EXPECT_EQ(parse(R"({"host": "solo", "port": 2200})").sessions.at(0).Port, 2200);
}

TEST(JSONExport, DocumentErrors) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {R"({"hosts": null})", "expected a JSON session object or array"},
      {R"({"data": {"items": null}})", "expected a JSON session object or array"},
      {R"({"other": 1})", "JSON contains no session records"},
      {R"("text")", "expected a JSON session object or array"},
      {R"({"hosts": []} {"hosts": []})", "unexpected data after JSON document"},
      {"\xEF\xBB\xBF", "invalid or incomplete JSON document"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r.error) << c.in;
    EXPECT_EQ(r.error->Message(), c.err);
    EXPECT_TRUE(r.sessions.empty());
  }
}

TEST(JSONExport, Ports) {
  struct Case {
    std::string port;
    std::int64_t want;  // -1: skipped with the invalid-port warning
  } cases[] = {
      {"22", 22},    {"\" 2200 \"", 2200}, {"\"\"", 0},  {"null", 0}, {"22.0", -1},
      {"2e1", -1},   {"true", -1},         {"[22]", -1}, {"-22", -1}, {"99999999999999999999999", -1},
      {"65536", -1},
  };
  for (const auto& c : cases) {
    auto r = parse(R"([{"host": "a", "port": )" + c.port + "}]", "/x/a.json", "finalshell");
    ASSERT_FALSE(r.error) << c.port;
    if (c.want < 0) {
      EXPECT_TRUE(r.sessions.empty()) << c.port;
      EXPECT_EQ(r.warnings, (std::vector<std::string>{"/x/a.json: session 1: invalid SSH port; expected 1–65535"}));
    } else {
      ASSERT_EQ(r.sessions.size(), 1u) << c.port;
      EXPECT_EQ(r.sessions[0].Port, c.want);
    }
  }
}

TEST(JSONExport, TermiusNestedSettingsAndPortFallback) {
  auto r = parse(R"([
    {"label": "a", "port": 0, "ssh_config": {"address": "a.example", "port": 2222, "username": "nested",
                                               "jump_chain": [{"label": "j1"}, {"name": "j2"}, 5, true]}},
    {"label": "b", "address": "b.example", "port": "0", "ssh_config": {"port": 0}},
    {"label": "c", "address": "c.example", "username": "own", "ssh_config": {"username": "nested"},
     "proxy_jump": "None", "keep_alive_sec": "+30", "tags": "x; y"},
    {"label": "d", "address": "d.example", "jump_chain": "h1, h2;h3", "server_alive_interval": "ten",
     "group": {"name": "G"}, "tags": null},
    {"label": "e", "address": "e.example", "protocol": "telnet"},
    {"label": "f", "address": "  ", "hostname": "f.example"}
  ])",
                 "/x/t.json", "termius_json");
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.sessions.size(), 5u);
  EXPECT_EQ(r.sessions[0].Host, "a.example");
  EXPECT_EQ(r.sessions[0].Port, 2222);
  EXPECT_EQ(r.sessions[0].Username, "nested");
  EXPECT_EQ(r.sessions[0].JumpChain, (std::vector<std::string>{"j1", "j2", "5"}));
  EXPECT_EQ(r.sessions[1].Port, 0);
  EXPECT_EQ(r.sessions[1].ToConnection().Port, 22);
  EXPECT_EQ(r.sessions[2].Username, "own");
  EXPECT_FALSE(r.sessions[2].JumpChain.has_value());
  EXPECT_EQ(r.sessions[2].KeepAliveSec, 30);
  EXPECT_EQ(r.sessions[2].Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.sessions[3].JumpChain, (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(r.sessions[3].KeepAliveSec, 0);
  EXPECT_EQ(r.sessions[3].GroupName, "G");
  EXPECT_EQ(r.sessions[4].Host, "f.example");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"/x/t.json: session 5: skipped non-SSH session"}));
}

TEST(JSONExport, SecretsAreNeverTakenOver) {
  auto r = parse(R"([
    {"name": "a", "host": "a", "conection_type": 100, "private_key": "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----", "password": "c2VjcmV0"},
    {"name": "b", "host": "b", "conection_type": 101},
    {"name": "c", "host": "c", "password": "  "},
    {"name": "d", "host": "d", "password": 1234, "authentication_type": 1},
    {"name": "e", "host": "e", "secret_key_path": "PuTTY-User-Key-File-3: ssh-ed25519"}
  ])",
                 "/x/f.json", "finalshell");
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.sessions.size(), 4u);
  EXPECT_EQ(r.sessions[0].IdentityFile, "");
  EXPECT_EQ(r.sessions[0].AuthType, "key");
  EXPECT_EQ(r.sessions[1].Name, "c");
  EXPECT_EQ(r.sessions[1].AuthType, "agent");
  EXPECT_EQ(r.sessions[2].AuthType, "password");
  EXPECT_EQ(r.sessions[3].IdentityFile, "");
  const std::string enc =
      "encrypted password skipped; re-enter it in Velmora Vault or unlock the Vault to use an existing credential";
  const std::string key = "inline private key skipped; import it into Velmora Vault separately";
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"/x/f.json: session 1: " + key, "/x/f.json: session 1: " + enc,
                                                  "/x/f.json: session 2: skipped non-SSH session",
                                                  "/x/f.json: session 4: " + enc, "/x/f.json: session 5: " + key}));
  for (const auto& w : r.warnings) {
    EXPECT_EQ(w.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(w.find("AAAA"), std::string::npos);
  }
  // Termius words the password warning differently.
  auto t = parse(R"([{"label": "a", "address": "a", "ssh_config": {"password": "p"}}])", "/x/t.json", "termius_json");
  EXPECT_EQ(t.warnings,
            (std::vector<std::string>{"/x/t.json: session 1: saved password skipped; re-enter it in Velmora Vault"}));
  EXPECT_EQ(t.sessions.at(0).AuthType, "password");
}

}  // namespace
}  // namespace importer
