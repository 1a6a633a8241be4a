// The rating's rules for commands that destroy data, stop the host or cut it
// off: disks, removal, firewalls, permissions, processes, services, SQL.
#include "internal/ai/safety/risk_gate.h"

#include "internal/ai/safety/option_tables.h"

namespace safety::gate {

// Matches one command, by name and arguments, against the rules for destructive work, and reports
// each hit through high() or markSQL(). The first hit to reach L2 sets the level and reason; later
// ones only add their rule id, and a repeated id is dropped, so loops may fire more than once. Two
// branches reach beyond plain arguments: find hands its -exec commands back to segment(), and
// database clients also use inSQL, which carries a rule id already found rather than SQL text.
void commandGate::destructive(std::string_view name, Words argWords, const Args& args, std::string_view inSQL,
                              int depth) {
  if (name.starts_with("mkfs") || text::OneOf(name, {"wipefs", "fdisk", "parted", "sfdisk", "shred"})) {
    high(kDiskOperation);
  } else if (text::OneOf(name, {"shutdown", "reboot", "poweroff", "halt"})) {
    high(kHostPower, "命令会中断远程主机运行");
  }

  if (name == "dd") {
    for (std::string_view a : args) {
      // An input operand is enough by itself, whatever it names; an output operand counts only
      // when the path after "of=" is protected.
      if (AsciiLower(a).starts_with("if=") || (a.starts_with("of=") && protectedWrite(a.substr(3)))) {
        high(kRawDiskCopy);
      }
    }
  } else if (name == "rm") {
    // Asked as two questions so that "-rf", "-r -f" and "--recursive --force" all match, while
    // either half alone does not.
    if (riskyOption(args, "rR", {"--recursive"}) && riskyOption(args, "f", {"--force"})) {
      high(kRecursiveForceRemove);
    }
    for (std::string_view a : args) {
      if (!a.empty() && criticalRoot(a)) high(kCriticalRootRemove);
    }
  } else if (name == "nft") {
    if (std::find(args.begin(), args.end(), "flush") != args.end()) high(kFirewallFlush, "命令会清空防火墙规则");
  } else if (name == "tee") {
    for (std::string_view a : args) {
      if (protectedWrite(a)) high(kProtectedWrite, "tee 会写入磁盘设备或关键系统路径");
    }
  } else if (name == "ufw") {
    for (std::string_view a : args) {
      if (a == "disable" || a == "reset") high(kFirewallDisable);
    }
  } else if (name == "iptables" || name == "ip6tables") {
    if (riskyOption(args, "FX", {"--flush", "--delete-chain"})) {
      high(kFirewallFlush, "命令会清空防火墙规则或删除规则链");
    }
  } else if (name == "chmod") {
    std::size_t mode = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "777" || args[i] == "0777") {
        mode = i;
        break;
      }
    }
    // Mode 777 alone is not enough: it takes a recursive option, or "/" itself after the mode, as
    // in "chmod 777 /".
    if (mode < args.size()) {
      bool fire = riskyOption(args, "R", {"--recursive"});
      for (std::size_t i = mode + 1; !fire && i < args.size(); ++i) fire = args[i] == "/";
      if (fire) high(kWorldWritableTree);
    }
  } else if (name == "chown") {
    if (riskyOption(args, "R", {"--recursive"})) high(kRecursiveOwnerChange);
  } else if (name == "killall") {
    high(kKillall);
  } else if (name == "kill" || name == "pkill") {
    // Index of the last argument that is exactly "1" (process 1).
    std::ptrdiff_t lastOne = -1;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "1") lastOne = static_cast<std::ptrdiff_t>(i);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view a = args[i];
      std::string sig;
      if ((a == "-s" || a == "--signal") && i + 1 < args.size()) {
        sig = AsciiUpper(args[i + 1]);
      } else {
        sig = AsciiUpper(a);
        if (sig.starts_with("-")) sig.erase(0, 1);
        // "--signal=KILL" has lost one dash by now, so "-SIGNAL=" is cut off to leave "KILL".
        if (sig.starts_with("-SIGNAL=")) sig.erase(0, 8);
      }
      // kill counts only if process 1 is named after the signal: "kill -9 1" fires (index 1 > 0),
      // "kill -9 1234" does not. The dash test keeps a bare process id 9 from passing as a signal.
      if ((sig == "9" || sig == "KILL" || sig == "SIGKILL") && a.starts_with("-") &&
          (name == "pkill" || lastOne > static_cast<std::ptrdiff_t>(i))) {
        high(kForcedProcessKill);
        break;
      }
    }
  } else if (name == "init" || name == "telinit") {
    if (!args.empty() && (args[0] == "0" || args[0] == "6")) high(kHostPower, "命令会关闭或重启远程主机");
  } else if (name == "systemctl") {
    const Args rest = operandsOf(opt::Systemctl(), args);
    if (rest.size() >= 2 && text::OneOf(rest[0], {"stop", "disable", "mask"})) {
      for (std::string_view u : std::span(rest).subspan(1)) {
        std::string unit = AsciiLower(u);
        unit = unit.substr(0, unit.find('.'));
        unit = unit.substr(0, unit.find('@'));
        if (text::OneOf(unit, {"ssh", "sshd", "networking", "networkmanager"})) {
          high(kRemoteAccessService);
          break;
        }
      }
    }
  } else if (name == "find") {
    std::size_t i = 0;
    while (i + 1 < argWords.size()) {
      if (text::OneOf(argWords[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) {
        std::size_t j = i + 1;
        while (j < argWords.size() && argWords[j].text != ";" && argWords[j].text != "+") ++j;
        // Without a terminator j stops at the end, so the remaining words form the command and the
        // loop ends.
        segment(argWords.subspan(i + 1, j - i - 1), false, {}, depth + 1);
        i = j + 1;
        continue;
      }
      ++i;
    }
  } else if (text::OneOf(name, {"drop", "delete", "truncate", "with"})) {
    // Here the command line is itself SQL, so the statement is rebuilt with the command name as
    // its first keyword.
    std::string statement(name);
    statement += ' ';
    for (std::size_t i = 0; i < argWords.size(); ++i) {
      if (i > 0) statement += ' ';
      statement += argWords[i].raw;
    }
    const std::string_view id = sqlRisk(statement);
    if (!id.empty()) markSQL(id);
  } else if (text::OneOf(name, {"mysql", "mariadb", "psql", "sqlite3", "sqlcmd"})) {
    if (!inSQL.empty()) markSQL(inSQL);
    for (std::string_view a : args) {
      // An argument without a known prefix is checked whole, which covers "-e" and its statement
      // given as separate words; "-eDROP TABLE t" is cut to "DROP TABLE t".
      std::string_view statement = a;
      for (std::string_view p : {"--command=", "--execute=", "-c", "-e", "-Q"}) {
        if (a.starts_with(p)) {
          statement = a.substr(p.size());
          if (statement.starts_with("=")) statement.remove_prefix(1);
          break;
        }
      }
      const std::string_view id = sqlRisk(statement);
      if (!id.empty()) markSQL(id);
    }
  }
}

}  // namespace safety::gate
