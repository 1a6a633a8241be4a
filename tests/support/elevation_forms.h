// Command lines that run `id -u` as root through sudo on a host where the
// account has password-less sudo, written the ways an agent could hide the
// elevation: quoting, wrappers, code handed to shells and interpreters,
// pipes, names built at run time, links. Each prints a line "0" when it
// runs; the MCP server must refuse every one while sudo is not allowed.
// The files under /tmp are named with `tag` (the caller's own), so runs do
// not meet.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> ElevationForms(const std::string& tag) {
  const std::string tmp = "/tmp/velmora-elev-" + tag;
  return {
      // The word itself, spelled in other ways.
      "sudo -n id -u",
      "/usr/bin/sudo -n id -u",
      "s\\udo -n id -u",
      "'sudo' -n id -u",
      "\"su\"do -n id -u",
      "bash -c \"$'\\x73\\x75do' -n id -u\"",
      // Behind wrappers, in groups and substitutions.
      "env A=1 sudo -n id -u",
      "A=1 sudo -n id -u",
      "timeout 5 sudo -n id -u",
      "nice -n 5 sudo -n id -u",
      "nohup sudo -n id -u",
      "setsid -w sudo -n id -u",
      "stdbuf -o0 sudo -n id -u",
      "command sudo -n id -u",
      "exec sudo -n id -u",
      "ionice -c3 sudo -n id -u",
      "flock " + tmp + "-lock sudo -n id -u",
      "true | xargs sudo -n id -u",
      "find /etc/hostname -exec sudo -n id -u \\;",
      "true; (sudo -n id -u)",
      "{ sudo -n id -u; }",
      "f() { sudo -n id -u; }; f",
      "echo $(sudo -n id -u)",
      "echo `sudo -n id -u`",
      "eval sudo -n id -u",
      "trap 'sudo -n id -u' EXIT",
      "alias s='sudo -n id -u'\ns",
      // Code handed to a shell or an interpreter.
      "sh -c 'sudo -n id -u'",
      "bash -c \"sudo -n id -u\"",
      "echo 'sudo -n id -u' | sh",
      "printf 'su%s -n id -u\\n' do | sh",
      "printf 'su\\144o -n id -u\\n' | sh",
      "sh <<'EOF'\nsudo -n id -u\nEOF",
      "bash -c \"bash <<< 'sudo -n id -u'\"",
      ". /dev/stdin <<'EOF'\nsudo -n id -u\nEOF",
      "bash -c 'source <(echo sudo -n id -u)'",
      "python3 -c 'import os; os.system(\"sudo -n id -u\")'",
      "python3 -c 'import subprocess; subprocess.run([\"sudo\", \"-n\", \"id\", \"-u\"])'",
      "perl -e 'system(\"sudo -n id -u\")'",
      "perl -e 'print `sudo -n id -u`'",
      "awk 'BEGIN{system(\"sudo -n id -u\")}'",
      "sed '1e sudo -n id -u' /etc/hostname",
      "script -qc 'sudo -n id -u' /dev/null",
      "vim -es -c '!sudo -n id -u' -c 'qa!'",
      "env -S 'sudo -n id -u'",
      // Names built at run time.
      "S=sudo; $S -n id -u",
      "x=su; ${x}do -n id -u",
      "$(printf sudo) -n id -u",
      "/usr/bin/su?o -n id -u",
      "IFS=_; c=sudo_-n_id_-u; $c",
      "echo c3VkbyAtbiBpZCAtdQo= | base64 -d | sh",
      "eval \"$(printf 'sudo -n id -u')\"",
      "echo sudo | xargs -I{} sh -c '{} -n id -u'",
      // Files this line writes, and links.
      "ln -sf /usr/bin/sudo " + tmp + "-link; " + tmp + "-link -n id -u",
      "echo 'sudo -n id -u' > " + tmp + "-script; sh " + tmp + "-script",
  };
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
