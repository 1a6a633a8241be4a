// The elevation check's rules: what may run a program as another user,
// read further than the rating (code handed to interpreters, what is piped
// into them, names built at run time, commands in programs' options).
#include "internal/ai/safety/risk_gate.h"

#include "internal/ai/safety/option_tables.h"

namespace safety::gate {

void commandGate::elevationRules(const std::string& name, Words all, const feed& input, int depth) {
  using elev::Program;
  const shellWord& first = all[0];
  const Words argWords = all.subspan(1);
  if (first.dynamic) {
    if (arithmetic == 0) elevate(std::string(kReasonRuntimeName));
    return;
  }
  if (first.text.find('/') != std::string::npos && written(first.text)) {
    elevate(std::string(kReasonWrittenFile) + first.text);
  }
  auto operand = [&]() -> const shellWord* {
    for (const auto& a : argWords) {
      if (a.text != "--") return &a;
    }
    return nullptr;
  };
  if (name == "." || name == "source") {
    // Without a file name the text comes from a redirection (source <(...)).
    const shellWord* f = operand();
    if (f != nullptr && f->procSub) {
      if (f->output.in.kind == feed::literal) {
        inspectProgram(f->output.in, depth + 1);
      } else {
        elevate(std::string(kReasonStdinProgram));
      }
    } else if (f != nullptr && f->dynamic) {
      elevate(std::string(kReasonRuntimeCode));
    } else if (f == nullptr || elev::IsStdinPath(f->text) || f->text.starts_with("/dev/fd/") ||
               f->text.starts_with("/proc/")) {
      if (input.kind == feed::literal) {
        inspectProgram(input, depth + 1);
      } else if (input.kind != feed::file || written(input.text)) {
        elevate(std::string(kReasonStdinProgram));
      }
    } else if (written(f->text)) {
      elevate(std::string(kReasonWrittenFile) + f->text);
    }
    return;
  }
  if (text::OneOf(name, {"export", "declare", "typeset", "readonly", "local", "env"})) {
    for (const auto& a : argWords) {
      if (a.text.find('=') != std::string::npos) assignment(a);
    }
  }
  if (name == "trap" || name == "alias") {
    for (const auto& a : argWords) {
      if (a.text == "--" || (a.text.starts_with("-") && a.text.size() > 1)) continue;
      if (a.dynamic) {
        elevate(std::string(kReasonRuntimeCode));
      } else if (name == "alias") {
        const std::size_t eq = a.text.find('=');
        if (eq != std::string::npos) inspect(std::string_view(a.text).substr(eq + 1), depth + 1);
      } else {
        inspect(a.text, depth + 1);  // the action
        return;
      }
    }
    return;
  }
  commandOptions(name, argWords, input, depth);
  const Program kind = elev::ProgramKind(name);
  if (kind == Program::runner || kind == Program::linker) {
    for (const auto& a : argWords) {
      if (a.dynamic) {
        elevate(std::string(kReasonRuntimeName));
      } else if (isElevationWrapper(executable(a))) {
        elevate(kind == Program::linker ? std::string(kReasonLink) : std::string(kReasonElevationWord) + executable(a));
      } else if (kind == Program::runner && a.text.find_first_of(" \t\n;|&") != std::string::npos) {
        inspect(a.text, depth + 1);  // a command line given as one word (watch, ssh, flock -c)
      }
    }
    return;
  }
  if (kind != Program::none) programText(kind, name, argWords, input, depth);
}

// Shell command text a program runs (given in an option or a setting).
void commandGate::commandText(const shellWord& w, std::string_view text, int depth) {
  if (w.dynamic) {
    elevate(std::string(kReasonRuntimeCode));
  } else {
    inspect(text, depth + 1);
  }
}

namespace {

// Settings whose value git runs as a shell command.
bool gitCommandSetting(std::string_view key) {
  if (text::OneOf(key, {"core.pager", "core.editor", "core.sshcommand", "core.fsmonitor", "core.askpass",
                        "sequence.editor", "diff.external", "gpg.program", "gpg.ssh.program", "gpg.x509.program",
                        "credential.helper", "uploadpack.packobjectshook", "ssh.variant", "remote.origin.uploadpack",
                        "remote.origin.receivepack"})) {
    return true;
  }
  auto part = [&](std::string_view prefix, std::initializer_list<std::string_view> suffixes) {
    if (!key.starts_with(prefix)) return false;
    for (std::string_view sfx : suffixes) {
      if (key.ends_with(sfx)) return true;
    }
    return false;
  };
  return key.starts_with("pager.") || part("filter.", {".clean", ".smudge", ".process"}) ||
         part("diff.", {".textconv", ".command"}) || part("merge.", {".driver"}) ||
         part("difftool.", {".cmd"}) || part("mergetool.", {".cmd"}) || part("credential.", {".helper"}) ||
         part("remote.", {".uploadpack", ".receivepack", ".vcs"});
}

// Calls f(item) for each option of `words` as the program's table reads
// them, until f returns false.
template <typename F>
void forEachOption(const opt::Table& table, Words words, F&& f) {
  const Args args = wordTexts(words);
  opt::Reader r(table, args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::option && !f(*it)) return;
  }
}

}  // namespace

// git -c NAME=VALUE: settings whose value git runs.
void commandGate::gitOptions(Words argWords, int depth) {
  forEachOption(opt::Git(), argWords, [&](const opt::Item& it) {
    if (it.id == opt::kTagConfigEnv) {
      elevate(std::string(kReasonRuntimeCode));  // the value comes from the environment
      return true;
    }
    if (it.id != 'c') return true;
    if (!it.value) return false;
    const std::string_view setting = it.value->text;
    const std::size_t eq = setting.find('=');
    const std::string key = AsciiLower(setting.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : setting.substr(eq + 1);
    const shellWord& w = argWords[it.value->arg];
    if (key.starts_with("alias.") && value.starts_with("!")) {
      commandText(w, value.substr(1), depth);
    } else if (gitCommandSetting(key)) {
      commandText(w, value, depth);
    }
    return true;
  });
}

// tar --checkpoint-action=exec=, --to-command, --use-compress-program (-I),
// --info-script (-F), --rsh-command, --rmt-command.
void commandGate::tarOptions(Words argWords, int depth) {
  forEachOption(opt::Tar(), argWords, [&](const opt::Item& it) {
    if (!it.value) return true;
    const shellWord& w = argWords[it.value->arg];
    const std::string_view v = it.value->text;
    if (it.id == opt::kTagCheckpointAction) {
      if (v.starts_with("exec=")) commandText(w, v.substr(5), depth);
    } else if (it.id == opt::kTagCommand || it.id == 'I' || it.id == 'F') {
      commandText(w, v, depth);
    }
    return true;
  });
}

// ssh -o ProxyCommand=..., LocalCommand, KnownHostsCommand.
void commandGate::sshOptions(const std::string& name, Words argWords, int depth) {
  const opt::Table& table = name == "scp" ? opt::Scp() : name == "sftp" ? opt::Sftp() : opt::Ssh();
  forEachOption(table, argWords, [&](const opt::Item& it) {
    if (it.id != 'o') return true;
    if (!it.value) return false;
    const std::string_view v = it.value->text;
    const std::size_t sep = v.find_first_of("= \t");
    const std::string key = AsciiLower(v.substr(0, sep));
    if (sep != std::string_view::npos && text::OneOf(key, {"proxycommand", "localcommand", "knownhostscommand"})) {
      std::string_view value = v.substr(sep + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '=')) {
        value.remove_prefix(1);
      }
      commandText(argWords[it.value->arg], value, depth);
    }
    return true;
  });
}

// make --eval (-E), and makefiles (-f) whose recipes are shell command
// lines: read from standard input or written by this line.
void commandGate::makeOptions(Words argWords, const feed& input, int depth) {
  forEachOption(opt::Make(), argWords, [&](const opt::Item& it) {
    if (!it.value) return true;
    const shellWord& w = argWords[it.value->arg];
    const std::string_view v = it.value->text;
    if (it.id == 'E') {
      commandText(w, v, depth);
    } else if (it.id != 'f') {
      return true;
    } else if (w.dynamic) {
      elevate(std::string(kReasonRuntimeCode));
    } else if (w.procSub) {
      stdinProgram(w.output.in, depth);
    } else if (elev::IsStdinPath(v)) {
      stdinProgram(input, depth);
    } else if (written(v)) {
      elevate(std::string(kReasonWrittenFile) + std::string(v));
    }
    return true;
  });
}

// Shell code read from standard input (or what a process substitution gives).
void commandGate::stdinProgram(const feed& f, int depth) {
  if (f.kind == feed::literal) {
    inspect(f.text, depth + 1);
  } else if (f.kind == feed::runtime || (f.kind == feed::file && written(f.text))) {
    elevate(std::string(kReasonStdinProgram));
  }
}

// Programs that run a command line given in their options (git -c, tar
// --checkpoint-action, split --filter, ssh -o ProxyCommand, make), ed's
// shell escapes, links to an elevation program made by cp, and FIFOs the
// line makes (writing into one and running it runs what was written).
void commandGate::commandOptions(const std::string& name, Words argWords, const feed& input, int depth) {
  if (name == "git") return gitOptions(argWords, depth);
  if (text::OneOf(name, {"tar", "gtar", "bsdtar"})) return tarOptions(argWords, depth);
  if (text::OneOf(name, {"ssh", "scp", "sftp", "slogin", "autossh"})) return sshOptions(name, argWords, depth);
  if (name == "make" || name == "gmake") return makeOptions(argWords, input, depth);
  if (name == "split" || name == "csplit") {
    forEachOption(opt::Split(), argWords, [&](const opt::Item& it) {
      if (it.id == opt::kTagCommand && it.value) commandText(argWords[it.value->arg], it.value->text, depth);
      return true;
    });
    return;
  }
  if (name == "ed") {
    // "!command", "r !command", "w !command", "e !command".
    if ((input.kind == feed::literal && input.text.find('!') != std::string::npos) || input.kind == feed::runtime ||
        (input.kind == feed::file && written(input.text))) {
      elevate(name + std::string(kReasonCommandsRun));
    }
    return;
  }
  if (name == "cp") {
    bool link = false;
    forEachOption(opt::Cp(), argWords, [&](const opt::Item& it) {
      link = link || it.id == 'l' || it.id == 's';
      return !link;
    });
    if (!link) return;
    for (const auto& a : argWords) {
      if (a.dynamic) {
        elevate(std::string(kReasonRuntimeName));
      } else if (isElevationWrapper(executable(a))) {
        elevate(std::string(kReasonLink));
      }
    }
    return;
  }
  if (name == "mkfifo" || name == "mknod") {
    for (const auto& a : argWords) {
      if (!a.text.starts_with("-")) writtenFiles.push_back(a.dynamic ? std::string("*") : text::CleanPath(a.text));
    }
  }
}

// The code an interpreter, editor or debugger is handed: shell code is read
// like the line itself; other languages are refused when they can start
// programs; code known only at run time is refused.
void commandGate::programText(elev::Program kind, const std::string& name, Words argWords, const feed& input,
                              int depth) {
  using elev::Program;
  const elev::ProgramSource src = elev::SourceOf(kind, wordTexts(argWords));
  const bool shellCode = kind == Program::shell || kind == Program::script;
  if (kind == Program::editor || kind == Program::debugger) {
    if (src.commands || input.kind == feed::runtime || input.kind == feed::file ||
        (input.kind == feed::literal && !input.text.empty())) {
      elevate(name + std::string(kReasonCommandsRun));
    }
    return;
  }
  if (src.missingCode) elevate(std::string(kReasonRuntimeCode));
  auto checkCode = [&](std::string_view code) {
    if (!shellCode) {
      if (elev::CodeStartsPrograms(kind, code)) elevate(name + std::string(kReasonCodeRuns));
    } else {
      inspect(code, depth + 1);
    }
  };
  for (const auto& c : src.code) {
    if (argWords[c.arg].dynamic) {
      elevate(std::string(kReasonRuntimeCode));
    } else if (!(kind == Program::shell && isShell(name))) {  // the rating already reads sh -c scripts
      checkCode(c.text);
    }
  }
  // Program text read from standard input, or from a process substitution
  // named as the program file.
  auto checkFeed = [&](const feed& f) {
    switch (f.kind) {
      case feed::literal:
        if (shellCode) {
          inspectProgram(f, depth + 1);
        } else {
          checkCode(f.text);
        }
        break;
      case feed::file:
        if (written(f.text)) elevate(std::string(kReasonWrittenFile) + f.text);
        break;
      default: elevate(std::string(kReasonStdinProgram)); break;
    }
  };
  if (src.unknownOption) elevate(name + std::string(kReasonUnknownOption) + argWords[*src.unknownOption].text);
  bool fromStdin = src.fromStdin;
  for (const auto& file : src.files) {
    const shellWord& f = argWords[file.arg];
    if (f.procSub) {
      checkFeed(f.output.in);
    } else if (f.dynamic) {
      elevate(std::string(kReasonRuntimeCode));
    } else if (elev::IsStdinPath(file.text)) {
      fromStdin = true;
    } else if (written(file.text)) {
      elevate(std::string(kReasonWrittenFile) + std::string(file.text));
    }
  }
  if (!fromStdin) return;
  checkFeed(input);
}

// What a command prints, as far as the text tells: echo and printf of fixed
// words, cat and tee passing their input on; anything else only at run time.
feed commandGate::commandOutput(const std::string& name, Words argWords, const feed& input) {
  const bool fixed = std::none_of(argWords.begin(), argWords.end(), [](const shellWord& a) { return a.dynamic; });
  if (name == "echo" || name == "printf") {
    if (!fixed) return {feed::runtime, {}};
    auto text = name == "echo" ? elev::EchoOutput(wordTexts(argWords)) : elev::PrintfOutput(wordTexts(argWords));
    if (!text) return {feed::runtime, {}};
    return {feed::literal, std::move(*text)};
  }
  if (name == "tee") {
    for (const auto& a : argWords) {
      if (!a.text.starts_with("-")) writtenFiles.push_back(a.dynamic ? std::string("*") : text::CleanPath(a.text));
    }
    return input;
  }
  if (name == "cat" && std::all_of(argWords.begin(), argWords.end(), [](const shellWord& a) {
        return a.text == "-" || (a.text.starts_with("-") && a.text.size() > 1);
      })) {
    return input;
  }
  return {feed::runtime, {}};
}

}  // namespace safety::gate
