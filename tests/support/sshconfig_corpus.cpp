/*
 * Reads ssh_config test cases from the source tree, writes a case out as a .ssh folder, and
 * generates large configurations. A corpus file is a header of "# warns:", "# may-differ:" and "#
 * absent:" lines, then one "==> name" section per file. The generators use no randomness, so a
 * given host count yields the same text each time.
 */
#include "tests/support/sshconfig_corpus.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/support/tempdir.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::set<std::string> words(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// Header lines count only before the first "==> "; after it, even a "# warns:" line is file
// content. Other text before the first section is dropped.
SSHConfigCase parseCase(const std::string& name, const std::string& text) {
  SSHConfigCase c;
  c.name = name;
  std::istringstream in(text);
  std::string line, current;
  bool inFile = false;
  while (std::getline(in, line)) {
    if (line.starts_with("==> ")) {
      current = line.substr(4);
      // Creates the entry at once, so a section with no lines still yields an empty file.
      c.files[current];
      inFile = true;
      continue;
    }
    if (inFile) {
      c.files[current] += line + "\n";
    } else if (line.starts_with("# warns:")) {
      // The offsets 8, 13 and 9 are the lengths of the matched prefixes.
      c.warns = words(line.substr(8));
    } else if (line.starts_with("# may-differ:")) {
      c.mayDiffer = words(line.substr(13));
    } else if (line.starts_with("# absent:")) {
      c.absent = words(line.substr(9));
    }
  }
  return c;
}

}  // namespace

std::vector<SSHConfigCase> LoadSSHConfigCorpus() {
  // Without the variable the path is taken from the working directory; a folder that is not there
  // makes directory_iterator throw.
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  fs::path dir = fs::path(src ? src : ".") / "internal" / "importer" / "testdata" / "sshconfig";
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives the cases a stable order.
  std::sort(paths.begin(), paths.end());
  std::vector<SSHConfigCase> out;
  for (const auto& p : paths) out.push_back(parseCase(p.filename().string(), ReadFile(p)));
  return out;
}

std::string LargeSSHConfig(int hosts) {
  std::string out =
      "# generated\n"
      "Host bastion-*\n  User jump\n  Port 2222\n"
      "Host *.prod !bastion.prod\n  User produser\n"
      "Match originalhost host-1*\n  ServerAliveInterval 30\n";
  out.reserve(std::size_t(hosts) * 120 + 256);
  for (int i = 0; i < hosts; ++i) {
    const std::string n = std::to_string(i);
    out += "Host host-" + n + "\n";
    out += "  HostName 10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + "\n";
    out += "  User ops" + std::to_string(i % 7) + "\n";
    out += "  Port " + std::to_string(2200 + i % 100) + "\n";
    out += "  IdentityFile ~/.ssh/id_" + std::to_string(i % 50) + "\n";
    if (i % 10 == 0) out += "  ProxyJump bastion-" + std::to_string(i % 20) + "\n";
  }
  // ssh keeps the first value it finds for these options, so the catch-all comes last and fills in
  // only what earlier blocks left unset.
  out += "Host *\n  ServerAliveInterval 15\n  User fallback\n";
  return out;
}

std::string EstateSSHConfig(int hosts) {
  std::string out =
      "# generated estate\n"
      "IgnoreUnknown UseKeychain\n"
      "Host *\n  UseKeychain yes\n  AddKeysToAgent yes\n"
      "Host bastion-*\n  User jump\n  Port 2222\n"
      "Match user root\n  ServerAliveInterval 20\n";
  out.reserve(std::size_t(hosts) * 130 + std::size_t(hosts / 25) * 60 + 256);
  for (int i = 0; i < hosts; ++i) {
    const int site = i / 25;
    const std::string s = std::to_string(site);
    const std::string net = std::to_string(site / 256 % 256) + "." + std::to_string(site % 256);
    // The first host of a site also brings one pattern block, its kind rotating with the site:
    // host 125 opens site 5, and 5 % 4 = 1 gives "Host n125*" with Port 2005.
    if (i % 25 == 0) {
      switch (site % 4) {
        case 0: out += "Host *.site" + s + "\n  User site" + s + "\n"; break;
        case 1: out += "Host n" + std::to_string(i) + "*\n  Port " + std::to_string(2000 + site % 1000) + "\n"; break;
        case 2: out += "Match originalhost *.site" + s + "\n  IdentityFile ~/.ssh/site_" + s + "\n"; break;
        default: out += "Match host 10." + net + ".*\n  ServerAliveInterval 30\n"; break;
      }
    }
    out += "Host n" + std::to_string(i) + ".site" + s + "\n";
    out += "  HostName 10." + net + "." + std::to_string(i % 25 + 1) + "\n";
    if (i % 3 == 0) out += "  User ops" + std::to_string(i % 7) + "\n";
    if (i % 10 == 0) out += "  ProxyJump bastion-" + std::to_string(i % 20) + "\n";
  }
  out += "Host *\n  ServerAliveInterval 15\n  User fallback\n";
  return out;
}

// File names are relative to .ssh and may include folders, which are created and limited to their
// owner. Returns the path of "config" whether or not the case contains it.
fs::path WriteSSHConfigCase(const SSHConfigCase& c, const fs::path& home) {
  fs::path ssh = home / ".ssh";
  fs::create_directories(ssh);
  fs::permissions(ssh, fs::perms::owner_all);
  for (const auto& [rel, text] : c.files) {
    fs::path p = ssh / rel;
    fs::create_directories(p.parent_path());
    fs::permissions(p.parent_path(), fs::perms::owner_all);
    WriteFile(p, text);
  }
  return ssh / "config";
}

}  // namespace testsupport
