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

SSHConfigCase parseCase(const std::string& name, const std::string& text) {
  SSHConfigCase c;
  c.name = name;
  std::istringstream in(text);
  std::string line, current;
  bool inFile = false;
  while (std::getline(in, line)) {
    if (line.starts_with("==> ")) {
      current = line.substr(4);
      c.files[current];
      inFile = true;
      continue;
    }
    if (inFile) {
      c.files[current] += line + "\n";
    } else if (line.starts_with("# warns:")) {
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
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  fs::path dir = fs::path(src ? src : ".") / "internal" / "importer" / "testdata" / "sshconfig";
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<SSHConfigCase> out;
  for (const auto& p : paths) out.push_back(parseCase(p.filename().string(), ReadFile(p)));
  return out;
}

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
