// The corpus of OpenSSH client configurations that the import tests compare
// with OpenSSH's own reading. One case is a text file holding a header and
// one or more files: lines "==> <path>" start a file, the path relative to
// the .ssh folder of a home directory ("config" is the file ssh reads). The
// header names the aliases whose rows must carry a warning ("# warns: a b")
// and, among them, those whose values may differ from ssh's because the
// reader cannot represent what ssh does ("# may-differ: b").
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct SSHConfigCase {
  std::string name;
  std::map<std::string, std::string> files;  // path below .ssh -> text
  std::set<std::string> warns;
  std::set<std::string> mayDiffer;
  std::set<std::string> absent;  // named in a Host line, but no block of theirs applies ("# absent:")
};

// Every case of internal/importer/testdata/sshconfig, in name order.
std::vector<SSHConfigCase> LoadSSHConfigCorpus();
// Writes the case's files below `home`/.ssh (mode 0600, folders 0700) and
// returns the path of its config.
std::filesystem::path WriteSSHConfigCase(const SSHConfigCase& c, const std::filesystem::path& home);

// A configuration as a large estate writes one: `hosts` Host blocks of about
// 110 bytes (host name, user, port, key, every tenth through a jump host),
// with wildcard and Match blocks that apply across them.
std::string LargeSSHConfig(int hosts);

// A configuration whose wildcard and Match blocks grow with it, as estate
// files do: `hosts` Host blocks in sites of 25, each site with one block of
// its own (in turn `Host *.siteN`, `Host nN*`, `Match originalhost *.siteN`
// and `Match host 10.a.b.*`), every tenth host through a jump host, and a
// few blocks that apply to every host.
std::string EstateSSHConfig(int hosts);

}  // namespace testsupport
