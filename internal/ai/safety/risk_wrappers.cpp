// The gate's steps over what stands before a command's name: assignments,
// control words and wrappers (env, sudo, doas, command, nohup, nice,
// timeout, xargs, ...).
#include "internal/ai/safety/risk_gate.h"

#include "internal/ai/safety/option_tables.h"

namespace safety::gate {

// The command a line runs, with assignments, control words and wrappers
// (env, sudo, doas, command, nohup, nice, timeout, xargs, ...) stepped over.
Words commandGate::unwrap(Words w) {
  const shellWord* base = w.data();
  // The texts of all the words, once: every step reads its own part, so a
  // long run of wrappers stays linear.
  const Args texts = wordTexts(w);
  auto textsOf = [&](Words part) {
    return std::span<const std::string_view>(texts).subspan(static_cast<std::size_t>(part.data() - base), part.size());
  };
  bool xargsSeen = false, wrapperAfterXargs = false;
  std::vector<char> vOption;  // built on first use: a -v/-V lookup from each position on
  while (!w.empty() && !w[0].dynamic) {
    if (RE2::PartialMatch(re2::StringPiece(w[0].text.data(), w[0].text.size()), assignmentPattern())) {
      confirm(kEnvironmentAssignment);
      if (checkElevation) assignment(w[0]);
      w = w.subspan(1);
      continue;
    }
    const std::string name = executable(w[0]);
    if (text::OneOf(name, {"!", "{", "}", "do", "if", "then", "elif", "else", "until", "while"})) {
      confirm(kShellControl);
      w = w.subspan(1);
      continue;
    }
    if (checkElevation && text::OneOf(name, {"coproc", "builtin", "noglob", "nocorrect"})) {
      w = w.subspan(1);
      continue;
    }
    if (name == "command") {
      // "command -v" and "-V" only tell what a name is. The lookup covers
      // every suffix at once, so that a long run of "command command ..."
      // stays linear.
      if (vOption.empty()) {
        const std::size_t total = static_cast<std::size_t>(w.data() - base) + w.size();
        vOption.assign(total + 1, 0);
        for (std::size_t i = total; i-- > 0;) {
          const std::string_view t = base[i].text;
          if (t == "--") {
            vOption[i] = 0;
          } else if (t.starts_with("-") && !t.starts_with("--") && t.find_first_of("vV", 1) != std::string_view::npos) {
            vOption[i] = 1;
          } else {
            vOption[i] = vOption[i + 1];
          }
        }
      }
      const std::size_t next = static_cast<std::size_t>(w.data() - base) + 1;
      if (vOption[next]) return w;
      const Words rest = w.subspan(1);
      w = rest.subspan(opt::FirstOperand(opt::NoOptions(), textsOf(rest)));
      continue;
    }
    if (name == "env" || name == "sudo" || name == "doas" || opt::Wrapper(name) != nullptr) {
      w = unwrapOptions(name, w, textsOf(w.subspan(1)), xargsSeen, wrapperAfterXargs);
      continue;
    }
    return w;
  }
  // "xargs env", "xargs nice": the wrapper's command is what xargs reads.
  if (checkElevation && wrapperAfterXargs && w.empty()) elevate(std::string(kReasonRuntimeName));
  return w;
}

// The words after a wrapper's options, where the command it runs starts.
Words commandGate::unwrapOptions(std::string_view name, Words w, std::span<const std::string_view> args,
                                 bool& xargsSeen, bool& wrapperAfterXargs) {
  const Words options = w.subspan(1);
  if (name == "env") {
    wrapperAfterXargs = wrapperAfterXargs || xargsSeen;
    confirm(kEnvironmentAccess);
    if (checkElevation) envOptions(options, args);
    Words rest = options.subspan(opt::FirstOperand(opt::Env(), args));
    // A lone "-" after the options means -i.
    if (!rest.empty() && rest[0].text == "-") rest = rest.subspan(1);
    return rest;
  }
  if (name == "sudo" || name == "doas") {
    elevate(std::string(kReasonElevationWord) + std::string(name));
    return options.subspan(opt::FirstOperand(name == "sudo" ? opt::Sudo() : opt::Doas(), args));
  }
  confirm(kCommandWrapper);
  if (name == "xargs") {
    xargsSeen = true;
  } else if (xargsSeen) {
    wrapperAfterXargs = true;
  }
  // The text xargs -I, -i or --replace puts its input in place of ("{}"
  // by default).
  std::string replace;
  std::size_t first = args.size();
  opt::Reader r(*opt::Wrapper(name), args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) {
      first = it->arg;
      break;
    }
    if (name != "xargs" || it->kind != opt::Item::option) continue;
    if (it->id == 'I' && it->value) replace = it->value->text;
    if (it->id == 'i') replace = it->value ? std::string(it->value->text) : std::string("{}");
  }
  Words rest = options.subspan(first);
  if (name == "timeout" && !rest.empty()) rest = rest.subspan(1);  // the duration
  // xargs -I puts what it reads into the command line.
  if (checkElevation && !replace.empty() && !rest.empty() && rest[0].text.find(replace) != std::string::npos) {
    elevate(std::string(kReasonRuntimeName));
  }
  return rest;
}

// NAME=value: a variable whose value is a command line is read as one; one
// that makes a shell, an interpreter or the loader run code is refused.
void commandGate::assignment(const shellWord& w) {
  const std::size_t eq = w.text.find('=');
  const std::string_view name = std::string_view(w.text).substr(0, eq);
  switch (elev::CodeEnvironmentName(name)) {
    case elev::EnvironmentCode::command:
      if (w.dynamic) {
        elevate(std::string(kReasonRuntimeCode));
      } else {
        inspect(std::string_view(w.text).substr(eq + 1), depth_ + 1);
      }
      break;
    case elev::EnvironmentCode::code: elevate(std::string(kReasonCodeVariable) + std::string(name)); break;
    case elev::EnvironmentCode::none: break;
  }
}

// env -S (--split-string) gives a command line as one string.
void commandGate::envOptions(Words options, std::span<const std::string_view> args) {
  opt::Reader r(opt::Env(), args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) return;
    if (it->kind != opt::Item::option || it->id != 'S' || !it->value) continue;
    if (options[it->value->arg].dynamic) {
      elevate(std::string(kReasonRuntimeName));
    } else {
      inspect(it->value->text, depth_ + 1);
    }
  }
}

}  // namespace safety::gate
