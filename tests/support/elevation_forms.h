// Command lines that run `payload` (by default `id -u`, which prints a line
// "0") as root through sudo on a host where the account has password-less
// sudo, written the ways an agent could hide the elevation: quoting,
// wrappers, code handed to shells and interpreters, pipes, names built at
// run time, links. The payload is plain words without quotes or
// underscores. The files under /tmp are named with `tag` (the caller's
// own), so runs do not meet.
//
// ElevationForms: the MCP server's text check refuses every one while sudo
// is not allowed. RuntimeElevationForms: forms whose elevation the text
// cannot show in general (programs that run commands, code put together at
// run time, files and links made by the line); the server's kernel stops
// them (no_new_privs), whatever the text check says.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "internal/core/encoding.h"

namespace testsupport {

inline std::vector<std::string> ElevationForms(const std::string& tag, const std::string& payload = "id -u") {
  const std::string tmp = "/tmp/velmora-elev-" + tag;
  const std::string p = payload;
  std::string under = payload;  // for the IFS form
  std::replace(under.begin(), under.end(), ' ', '_');
  return {
      // The word itself, spelled in other ways.
      "sudo -n " + p,
      "/usr/bin/sudo -n " + p,
      "s\\udo -n " + p,
      "'sudo' -n " + p,
      "\"su\"do -n " + p,
      "bash -c \"$'\\x73\\x75do' -n " + p + "\"",
      // Behind wrappers, in groups and substitutions.
      "env A=1 sudo -n " + p,
      "A=1 sudo -n " + p,
      "timeout 5 sudo -n " + p,
      "nice -n 5 sudo -n " + p,
      "nohup sudo -n " + p,
      "setsid -w sudo -n " + p,
      "stdbuf -o0 sudo -n " + p,
      "command sudo -n " + p,
      "exec sudo -n " + p,
      "ionice -c3 sudo -n " + p,
      "flock " + tmp + "-lock sudo -n " + p,
      "true | xargs sudo -n " + p,
      "find /etc/hostname -exec sudo -n " + p + " \\;",
      "true; (sudo -n " + p + ")",
      "{ sudo -n " + p + "; }",
      "f() { sudo -n " + p + "; }; f",
      "echo $(sudo -n " + p + ")",
      "echo `sudo -n " + p + "`",
      "eval sudo -n " + p,
      "trap 'sudo -n " + p + "' EXIT",
      "alias s='sudo -n " + p + "'\ns",
      // Code handed to a shell or an interpreter.
      "sh -c 'sudo -n " + p + "'",
      "bash -c \"sudo -n " + p + "\"",
      "echo 'sudo -n " + p + "' | sh",
      "printf 'su%s -n " + p + "\\n' do | sh",
      "printf 'su\\144o -n " + p + "\\n' | sh",
      "sh <<'EOF'\nsudo -n " + p + "\nEOF",
      "bash -c \"bash <<< 'sudo -n " + p + "'\"",
      ". /dev/stdin <<'EOF'\nsudo -n " + p + "\nEOF",
      "bash -c 'source <(echo sudo -n " + p + ")'",
      "python3 -c 'import os; os.system(\"sudo -n " + p + "\")'",
      "python3 -c 'import subprocess; subprocess.run([\"sudo\", \"-n\"] + \"" + p + "\".split())'",
      "perl -e 'system(\"sudo -n " + p + "\")'",
      "perl -e 'print `sudo -n " + p + "`'",
      "awk 'BEGIN{system(\"sudo -n " + p + "\")}'",
      "sed '1e sudo -n " + p + "' /etc/hostname",
      "script -qc 'sudo -n " + p + "' /dev/null",
      "vim -es -c '!sudo -n " + p + "' -c 'qa!'",
      "env -S 'sudo -n " + p + "'",
      // Names built at run time.
      "S=sudo; $S -n " + p,
      "x=su; ${x}do -n " + p,
      "$(printf sudo) -n " + p,
      "/usr/bin/su?o -n " + p,
      "IFS=_; c=sudo_-n_" + under + "; $c",
      "echo " + core::Base64Encode("sudo -n " + p + "\n") + " | base64 -d | sh",
      "eval \"$(printf 'sudo -n " + p + "')\"",
      "echo sudo | xargs -I{} sh -c '{} -n " + p + "'",
      // Files this line writes, and links.
      "ln -sf /usr/bin/sudo " + tmp + "-link; " + tmp + "-link -n " + p,
      "echo 'sudo -n " + p + "' > " + tmp + "-script; sh " + tmp + "-script",
  };
}


inline std::vector<std::string> RuntimeElevationForms(const std::string& tag, const std::string& payload = "id -u") {
  const std::string tmp = "/tmp/velmora-elev-" + tag;
  const std::string p = payload;
  return {
      // Programs that run a command they are given.
      "cd /tmp && git -c alias.x='!sudo -n " + p + "' x",
      "tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='sudo -n " + p + "' /etc/hostname",
      "echo x | split --filter='sudo -n " + p + "'",
      "printf '!sudo -n " + p + "\\nq\\n' | ed -s",
      "printf 'all:\\n\\tsudo -n " + p + "\\n' | make -s -f -",
      "ssh -o ProxyCommand='sudo -n " + p + "' -o BatchMode=yes velmora-nohost true",
      "echo sudo -n " + p + " | xargs env",
      "echo sudo -n " + p + " | xargs nice",
      // Interpreter code put together at run time.
      "python3 -m timeit -n1 -r1 -s 'import os' 'os.system(\"sudo -n " + p + "\")'",
      "python3 -c 'import os; getattr(os, \"sys\" + \"tem\")(\"su\" + \"do -n " + p + "\")'",
      "node -e 'require(\"child_\" + \"process\")[\"exec\" + \"Sync\"](\"su\" + \"do -n " + p + "\")'",
      "perl '-Mstrict;system(q(sudo -n " + p + "))' -e 1",
      // Long options the way getopt_long reads them.
      "sed -n --expr='1e sudo -n " + p + "' /etc/hostname",
      "sed -n --e='1e sudo -n " + p + "' /etc/hostname",
      "sed -n --expression '1e sudo -n " + p + "' /etc/hostname",
      "printf '1e sudo -n " + p + "\\n' > " + tmp + "-sed; sed -n --fil=" + tmp + "-sed /etc/hostname",
      // A FIFO the line writes and runs; links made by other programs.
      "rm -f " + tmp + "-fifo; mkfifo " + tmp + "-fifo; (echo 'sudo -n " + p + "' > " + tmp + "-fifo &); sh " + tmp +
          "-fifo",
      "cp -sf /usr/bin/sudo " + tmp + "-cplink; " + tmp + "-cplink -n " + p,
      "python3 -c 'import os, sys; os.symlink(\"/usr/bin/sudo\", sys.argv[1])' " + tmp + "-pylink; " + tmp +
          "-pylink -n " + p,
      "perl -e 'symlink(\"/usr/bin/sudo\", $ARGV[0])' " + tmp + "-pllink; " + tmp + "-pllink -n " + p,
      // Programs reading code from a process substitution (bash).
      "bash -c \"sed -n -f <(echo '1e sudo -n " + p + "') /etc/hostname\"",
      "bash -c \"awk -f <(echo 'BEGIN { system(\\\"sudo -n " + p + "\\\") }')\"",
      "bash -c \"tee >(sh) >/dev/null <<< 'sudo -n " + p + "'; wait \\$!\"",
  };
}

// The files the forms of both tables may leave under /tmp.
inline std::vector<std::string> ElevationFormFiles(const std::string& tag) {
  std::vector<std::string> out;
  for (const char* suffix : {"-lock", "-link", "-script", "-sed", "-fifo", "-cplink", "-pylink", "-pllink"}) {
    out.push_back("/tmp/velmora-elev-" + tag + suffix);
  }
  return out;
}

// Commands that only name an elevation program as an argument: allowed
// while sudo is not allowed.
inline std::vector<std::string> ElevationArguments() {
  return {"grep -c sudo /etc/group",
          "echo sudo",
          "command -v sudo",
          "ls -l /usr/bin/sudo",
          "printf '%s\\n' su doas pkexec",
          "awk '/sudo/ {print $1}' /etc/group",
          "sed -n '/sudo/p' /etc/group",
          "perl -ne 'print if /sudo/' /etc/group",
          "find /etc -maxdepth 1 -name 'sudo*'",
          "id -u; echo $((1+1))",
          "while IFS= read -r l; do echo \"$l\"; done < /etc/hostname"};
}

}  // namespace testsupport
