/*
 * Feeds small in-memory exports to the Xshell, PuTTY, Termius and OpenSSH readers and compares the
 * sessions, warnings and errors they return. The expectations share one split: an error means the
 * whole text was refused, while an entry that can't be used is dropped with a warning and the rest
 * is still read. Warning lists are mostly compared whole, so wording, order and count are all
 * fixed by these tests. The paths passed in need not exist: they supply names, groups and warning
 * prefixes, and the contents come from the string argument.
 */
#include <gtest/gtest.h>

#include "internal/importer/importer.h"
#include "internal/importer/sshconfig.h"

namespace importer {
namespace {

// Writes the byte order mark FF FE, then each character followed by a zero high byte, so "A"
// becomes 41 00. That is correct UTF-16LE for ASCII input only; a byte above 0x7F would turn into
// a different character.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(XshellExport, SectionsInAnyCaseFromUTF16) {
  // The section names mix cases on purpose. There is no Name entry, so the session name has to
  // come from the file name and the group from the folder above it, split at backslashes on every
  // platform: ...\prod\web.xsh gives "web" in "prod".
  auto p = ParseXshellXSH(utf16le("[SessionInfo]\r\nDescription=front\r\n[CONNECTION]\r\nHost=web.example\r\n"
                                  "Port=2200\r\nProtocol=SSH\r\n[CONNECTION:AUTHENTICATION]\r\nUserName=ops\r\n"
                                  "Method=1\r\nUserKey=id_web\r\n"),
                          "C:\\Users\\me\\Sessions\\prod\\web.xsh");
  // ASSERT rather than EXPECT, as the checks below mean nothing after a failed parse. The streamed
  // message is evaluated only on failure, so an empty error is not dereferenced here.
  ASSERT_FALSE(p.error) << p.error->Message();
  EXPECT_TRUE(p.warnings.empty());
  const auto& s = p.session;
  EXPECT_EQ(s.Source, "xshell");
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.GroupName, "prod");
  EXPECT_EQ(s.Host, "web.example");
  EXPECT_EQ(s.Port, 2200);
  EXPECT_EQ(s.Username, "ops");
  EXPECT_EQ(s.AuthType, "key");
  EXPECT_EQ(s.IdentityFile, "id_web");
  EXPECT_EQ(s.Notes, "front");
}

TEST(XshellExport, PathsProtocolsAndPasswords) {
  // A file directly under the drive has no folder to name a group after. The parsed session keeps
  // the group empty, and the default group appears only in ToConnection().
  auto top = parseXshellText("[CONNECTION]\nHost=h\n", "D:\\web.xsh");
  EXPECT_EQ(top.session.Name, "web");
  EXPECT_EQ(top.session.GroupName, "");
  EXPECT_EQ(top.session.ToConnection().GroupName, "默认分组");

  // Another protocol is a warning, not an error; the empty Host is what tells that no session came
  // out.
  auto telnet = parseXshellText("[CONNECTION]\nHost=h\nProtocol=TELNET\n", "/s/t.xsh");
  EXPECT_FALSE(telnet.error);
  EXPECT_TRUE(telnet.session.Host.empty());
  EXPECT_EQ(telnet.warnings, (std::vector<std::string>{"/s/t.xsh: skipped non-SSH session"}));

  // Name in [CONNECTION] wins over the file name, which would have given "p". The encrypted
  // password is dropped, yet the session still records that it logs in by password.
  auto pw = parseXshellText(
      "[CONNECTION]\nHost=h\nName=n\n[CONNECTION:AUTHENTICATION]\nMethod=0\nPassword=ENCRYPTED==\n", "/s/p.xsh");
  EXPECT_EQ(pw.session.AuthType, "password");
  EXPECT_EQ(pw.session.Name, "n");
  EXPECT_EQ(pw.warnings, (std::vector<std::string>{"/s/p.xsh: encrypted password skipped; re-enter it in Velmora "
                                                   "Vault or unlock the Vault to use an existing credential"}));

  // Each of these refuses the whole file. A port written as 0 is out of range, which differs from
  // leaving the port out.
  struct Case {
    std::string text, err;
  } errors[] = {
      {"[SessionInfo]\nName=x\n", "missing Xshell [CONNECTION] section"},
      {"[CONNECTION]\nHost=\n", "missing Xshell host"},
      {"[CONNECTION]\nHost=h\nPort=0\n", "invalid SSH port; expected 1–65535"},
  };
  for (const auto& c : errors) {
    auto r = parseXshellText(c.text, "/s/e.xsh");
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->Message(), c.err);
  }
}

// Left without its closing bracket, so that a test can append "]" for the Sessions key itself or
// "\\name]" for a session below it.
constexpr std::string_view kKey = "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions";

TEST(PuTTYExport, SessionsEscapesAndPorts) {
  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n" + std::string(kKey) + "]\r\n\r\n" +
                    std::string(kKey) + "\\Default%20Settings]\r\n\"HostName\"=\"default\"\r\n\r\n" +
                    std::string(kKey) +
                    "\\My%20Web]\r\n\"HostName\"=\"web\\\\corp \\\"x\\\"\"\r\n"
                    "\"PortNumber\"=dword:00000016\r\n\"UserName\"=\"ops\"\r\n\"Protocol\"=\"ssh\"\r\n"
                    "\"PublicKeyFile\"=\"C:\\\\keys\\\\web.ppk\"\r\n\r\n" +
                    std::string(kKey) + "\\My%20Web\\Sub]\r\n\"HostName\"=\"deeper\"\r\n" + std::string(kKey) +
                    "\\zero]\r\n\"HostName\"=\"z\"\r\n\"PortNumber\"=dword:00000000\r\n" + std::string(kKey) +
                    "\\quoted]\r\n\"HostName\"=\"q\"\r\n\"PortNumber\"=\"22\"\r\n" + std::string(kKey) +
                    "\\dw]\r\n\"HostName\"=dword:00000001\r\n" + std::string(kKey) +
                    "\\telnet]\r\n\"HostName\"=\"t\"\r\n\"Protocol\"=\"telnet\"\r\n" + std::string(kKey) +
                    "\\bad%2]\r\n\"HostName\"=\"b\"\r\n" + std::string(kKey) + "\\plain]\r\n\"HostName\"=\"p\"\r\n" +
                    "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"HostName\"=\"other\"\r\n";
  auto r = ParsePuTTYReg(reg, "/x/putty.reg");
  ASSERT_FALSE(r.error) << r.error->Message();
  // Only "My%20Web" and "plain" survive. Default%20Settings and the key outside Sessions yield
  // neither a session nor a warning.
  ASSERT_EQ(r.sessions.size(), 2u);
  const auto& s = r.sessions[0];
  EXPECT_EQ(s.Source, "putty_reg");
  EXPECT_EQ(s.Name, "My Web");
  EXPECT_EQ(s.Host, "web\\corp \"x\"");
  // DWORD values are hexadecimal: 00000016 is 1 * 16 + 6 = 22.
  EXPECT_EQ(s.Port, 22);
  EXPECT_EQ(s.Username, "ops");
  EXPECT_EQ(s.IdentityFile, "C:\\keys\\web.ppk");
  EXPECT_EQ(s.AuthType, "key");
  EXPECT_EQ(r.sessions[1].Name, "plain");
  // With no PortNumber the port stays 0 for "not given", whereas an explicit dword of zero drops
  // the session, as "zero" shows.
  EXPECT_EQ(r.sessions[1].Port, 0);
  EXPECT_EQ(r.sessions[1].AuthType, "agent");
  const std::string w = "/x/putty.reg: PuTTY session ";
  // The number is the session's place in the file, with refused ones counted. Both name warnings
  // have different causes: 3 is a key nested below a session, 8 a percent escape cut short. In 5
  // the port is a string instead of a DWORD, and in 6 the host is a DWORD, which counts as no
  // host.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            w + "3: skipped invalid PuTTY session name",
                            w + "4: invalid SSH port; expected 1–65535",
                            w + "5: skipped invalid PuTTY PortNumber DWORD",
                            w + "6: skipped session with no host",
                            w + "7: skipped non-SSH session",
                            w + "8: skipped invalid PuTTY session name",
                        }));
}

TEST(PuTTYExport, SessionsKey) {
  // A missing Sessions key is an error, but one that is present with nothing below it is a valid,
  // empty export.
  auto none = parsePuTTYText("REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Other]\n", "/x/a.reg");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Message(), "missing PuTTY Sessions registry key");
  auto empty = parsePuTTYText("REGEDIT4\n" + std::string(kKey) + "]\n", "/x/a.reg");
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.sessions.empty());
}

TEST(TermiusCSV, ColumnsLinesAndStrictRecords) {
  const std::string csv =
      "\xEF\xBB\xBFLabel,Hostname/IP,Address,Port,Username,Password,Tags,Protocol,Groups\r\n"
      "web,,web.example,2200,ops,,\"a, b;c\",ssh,Prod\r\n"
      "\"multi\nline\",db.example,,22,,secret,,,\r\n"
      "short,row\r\n"
      "long,h,,22,,,,,,extra\r\n"
      "\r\n"
      "bare,h\"x,,,,,,,\r\n"
      "tel,t.example,,,,,,telnet,\r\n"
      ",,,,,,,,\r\n"
      "badport,p.example,,0,,,,,\r\n"
      "last,l.example,,,,,,,";
  auto r = ParseTermiusCSV(csv, "/x/t.csv");
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_EQ(r.sessions.size(), 3u);
  // Hostname/IP is empty in this row, so the host is taken from Address.
  EXPECT_EQ(r.sessions[0].Host, "web.example");
  EXPECT_EQ(r.sessions[0].Name, "web");
  EXPECT_EQ(r.sessions[0].Port, 2200);
  EXPECT_EQ(r.sessions[0].GroupName, "Prod");
  // Tags split at commas as well as semicolons, with the spaces around them removed.
  EXPECT_EQ(r.sessions[0].Tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.sessions[0].AuthType, "agent");
  EXPECT_EQ(r.sessions[1].Name, "multi\nline");
  EXPECT_EQ(r.sessions[1].AuthType, "password");
  EXPECT_EQ(r.sessions[2].Name, "last");
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "/x/t.csv: CSV line 3: saved password skipped; re-enter it in Velmora Vault",
                "/x/t.csv: skipped CSV record: record on line 5: wrong number of fields",
                "/x/t.csv: skipped CSV record: record on line 6: wrong number of fields",
                "/x/t.csv: skipped CSV record: parse error on line 8, column 7: bare \" in non-quoted field",
                "/x/t.csv: CSV line 9: skipped non-SSH session",
                "/x/t.csv: CSV line 10: skipped session with no host",
                "/x/t.csv: CSV line 11: invalid SSH port; expected 1–65535",
            }));
  // The password in the second record must not leak into any message shown to the user.
  for (const auto& w : r.warnings) EXPECT_EQ(w.find("secret"), std::string::npos);
}

TEST(TermiusCSV, HeaderErrors) {
  struct Case {
    std::string csv, err;
  } cases[] = {
      {"Name,Port\nweb,22\n", "Termius CSV requires a Hostname/IP, Host, or Address column"},
      {"", "invalid Termius CSV header: EOF"},
      {"\"Host,Port\n",
       "invalid Termius CSV header: parse error on line 1, column 12: extraneous or missing \" in quoted field"},
  };
  // Unlike a bad record, a bad header ends the import. In the last case the quote never closes:
  // ten characters and the line end make eleven, so the error is reported at column 12.
  for (const auto& c : cases) {
    auto r = ParseTermiusCSV(c.csv, "/x/t.csv");
    ASSERT_TRUE(r.error) << c.csv;
    EXPECT_EQ(r.error->Message(), c.err);
  }
  // An unterminated quoted field at the end is skipped like any bad record.
  auto r = ParseTermiusCSV("Host\na\n\"b\n", "/x/t.csv");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.sessions.size(), 1u);
  ASSERT_EQ(r.warnings.size(), 1u);
  // Only the prefix is compared, which leaves the position and wording of the parse error open.
  EXPECT_TRUE(r.warnings[0].starts_with("/x/t.csv: skipped CSV record: ")) << r.warnings[0];
}

TEST(OpenSSHImport, HostsIncludesAndUnrecognisedText) {
  auto r = parseImportedSSHConfig(
      "Host web\n  HostName w.example\n  IdentityFile ~/.ssh/id\n  ProxyJump j1,j2\n"
      "Host db\n  User dba\n",
      "/x/config", core::Context::Background());
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.sessions.size(), 2u);
  EXPECT_EQ(r.sessions[0].Source, "ssh_config");
  EXPECT_EQ(r.sessions[0].GroupName, "SSH Config");
  EXPECT_EQ(r.sessions[0].Host, "w.example");
  EXPECT_EQ(r.sessions[0].AuthType, "key");
  // Jump hosts that are no host of the file carry the user ssh gives them.
  const std::string me = SSHConfigEnv::Current().LocalUser;
  // ProxyJump is split at commas, and the hops keep their order.
  EXPECT_EQ(r.sessions[0].JumpChain, (std::vector<std::string>{me + "@j1", me + "@j2"}));
  // Without a HostName the alias itself is the host, and the port is filled in as 22 rather than
  // left at 0.
  EXPECT_EQ(r.sessions[1].Host, "db");
  EXPECT_EQ(r.sessions[1].Username, "dba");
  EXPECT_EQ(r.sessions[1].Port, 22);
  EXPECT_EQ(r.sessions[1].AuthType, "agent");
  EXPECT_TRUE(r.warnings.empty());

  // A pattern such as * holds settings for other hosts and names none itself, so it yields no
  // session, yet the text still counts as an SSH config.
  auto star = parseImportedSSHConfig("Host *\n  User x\n", "/x/config", core::Context::Background());
  EXPECT_FALSE(star.error);
  EXPECT_TRUE(star.sessions.empty());
  // Include lines are followed as ssh follows them (the reader's own tests
  // cover them); one that matches nothing is no error.
  auto inc = parseImportedSSHConfig("Include /nonexistent-velmora-dir/*\n", "/x/config", core::Context::Background());
  EXPECT_FALSE(inc.error);
  EXPECT_TRUE(inc.sessions.empty());
  EXPECT_TRUE(inc.warnings.empty());
  // Comments alone hold no directive to recognise the format by, so this is an error, unlike the
  // Include line above.
  auto comments = parseImportedSSHConfig("# nothing\n# here\n", "/x/config", core::Context::Background());
  ASSERT_TRUE(comments.error);
  EXPECT_EQ(comments.error->Message(), "unrecognized session export format");
}

}  // namespace
}  // namespace importer
