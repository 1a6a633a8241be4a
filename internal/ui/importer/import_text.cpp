// The importer's warnings and errors as the window says them. The importer
// keeps its texts in English (other code, the tests and the comparison with
// `ssh -G` read them); each known sentence form is said here in Chinese with
// its variable parts (paths, aliases, values, numbers) kept as written.

#include <map>
#include <optional>
#include <utility>

#include "internal/ui/importer/imports.h"
#include "internal/ui/kit/usertext.h"
#include "internal/vault/masking.h"

namespace workspace {

namespace {

// A sentence form: `en` with placeholders, `zh` naming them by position.
// {p} any text, kept; {n} decimal digits; {m} an importer sentence, said in
// Chinese in turn (the form fails when it is none); {e} a system error text,
// said as the window says the system's sentences.
struct form {
  std::string_view en, zh;
};

// Forms that begin with their own words come first, then a path or name
// joined to a sentence, then the forms that begin with a path: a warning of
// an included file ("src: file line 3: ...") so reads as "src：file 第 3 行…".
constexpr form kForms[] = {
    // Shared session warnings.
    {"skipped non-SSH session", "已跳过非 SSH 会话"},
    {"skipped session with no host", "已跳过没有主机地址的会话"},
    {"saved password skipped; re-enter it in Velmora Vault", "已跳过保存的密码；请在 Velmora 保险箱中重新录入"},
    {"encrypted password skipped; re-enter it in Velmora Vault or unlock the Vault to use an existing credential",
     "已跳过加密保存的密码；请在 Velmora 保险箱中重新录入，或解锁保险箱以使用已有凭据"},
    {"inline private key skipped; import it into Velmora Vault separately",
     "已跳过内嵌的私钥；请另行导入 Velmora 保险箱"},
    {"invalid SSH port; expected 1–65535", "SSH 端口无效，应为 1–65535"},
    {"skipped invalid session record", "已跳过无效的会话记录"},
    {"skipped session with a NUL character in a name or value", "已跳过名称或取值中含有 NUL 字符的会话"},
    {"the file ends in the middle of a line: it was cut short", "文件在一行中间结束：它被截断了"},
    {"the file is cut short in this session; it is not imported", "文件在此会话处被截断；该会话未导入"},
    {"JSON nests more than {n} arrays and objects at byte {n}", "JSON 在第 {1} 字节处嵌套超过 {0} 层数组和对象"},
    {"skipped invalid PuTTY session name", "已跳过无效的 PuTTY 会话名"},
    {"skipped invalid PuTTY PortNumber DWORD", "已跳过无效的 PuTTY PortNumber 值"},
    {"session {n}: {m}", "第 {0} 个会话：{1}"},
    {"PuTTY session {n}: {m}", "第 {0} 个 PuTTY 会话：{1}"},
    {"CSV line {n}: {m}", "CSV 第 {0} 行：{1}"},
    {"skipped CSV record: {m}", "已跳过 CSV 记录：{0}"},
    // CSV reading.
    {"record on line {n}: wrong number of fields", "第 {0} 行的记录字段数不符"},
    {"record on line {n}; parse error on line {n}, column {n}: {m}",
     "第 {0} 行的记录在第 {1} 行第 {2} 列解析出错：{3}"},
    {"parse error on line {n}, column {n}: {m}", "第 {0} 行第 {1} 列解析出错：{2}"},
    {"bare \" in non-quoted field", "未加引号的字段中出现了 \""},
    {"extraneous or missing \" in quoted field", "带引号的字段中多了或少了 \""},
    {"invalid Termius CSV header: EOF", "Termius CSV 缺少表头"},
    {"invalid Termius CSV header: {m}", "Termius CSV 表头无效：{0}"},
    {"Termius CSV requires a Hostname/IP, Host, or Address column", "Termius CSV 需要 Hostname/IP、Host 或 Address 列"},
    // The readers' file errors.
    {"missing Xshell [CONNECTION] section", "缺少 Xshell 的 [CONNECTION] 段"},
    {"missing Xshell host", "Xshell 会话缺少主机地址"},
    {"missing PuTTY Sessions registry key", "缺少 PuTTY 的 Sessions 注册表项"},
    {"unrecognized session export format", "无法识别的会话导出格式"},
    {"truncated UTF-16 session text", "UTF-16 会话文本不完整"},
    {"expected UTF-8 or UTF-16 session text", "会话文本应为 UTF-8 或 UTF-16 编码"},
    {"unexpected data after JSON document", "JSON 文档之后还有多余内容"},
    {"invalid or incomplete JSON document", "JSON 文档无效或不完整"},
    {"invalid JSON at byte {n}", "JSON 在第 {0} 字节处无效"},
    {"expected a JSON session object or array", "应为 JSON 会话对象或数组"},
    {"JSON contains no session records", "JSON 中没有会话记录"},
    // The scan.
    {"unknown session import source", "未知的导入来源"},
    {"missing session import path", "未指定导入路径"},
    {"session import requires a regular file", "只能从普通文件导入会话"},
    {"file exceeds the 16 MiB session import limit", "文件超出会话导入的 16 MiB 上限"},
    {"skipped directories deeper than {n} levels", "已跳过深于 {0} 层的目录"},
    {"stopped at the {n} file scan limit", "已达到 {0} 个文件的扫描上限，其余未扫描"},
    {"open {p}: {e}", "无法打开 {0}：{1}"},
    {"readdirent {p}: {e}", "无法读取目录 {0}：{1}"},
    {"stat {p}: {e}", "无法读取 {0} 的信息：{1}"},
    {"lstat {p}: {e}", "无法读取 {0} 的信息：{1}"},
    {"read {p}: {e}", "无法读取 {0}：{1}"},
    {"getwd: {e}", "无法确定当前目录：{0}"},
    // OpenSSH client configuration: the file and its includes.
    {"OpenSSH configuration is not a regular file", "OpenSSH 配置不是普通文件"},
    {"OpenSSH configuration exceeds the 16 MiB limit", "OpenSSH 配置超出 16 MiB 上限"},
    {"included file skipped: {m}", "已跳过引用的文件：{0}"},
    {"not a regular file", "不是普通文件"},
    {"exceeds the size limit", "超出大小上限"},
    {"more than {n} included files or 32 MiB in all; the rest are not read",
     "引用的文件超过 {0} 个或总量超过 32 MiB；其余未读取"},
    {"the configuration repeats its included files too often; the rest is not read",
     "配置重复引用所含文件的次数过多；其余未读取"},
    // Lines ssh refuses.
    {"the file begins with a UTF-8 byte-order mark", "文件以 UTF-8 字节顺序标记（BOM）开头"},
    {"Port {p} is not a port", "Port {0} 不是有效端口"},
    {"ProxyJump {p} is not a list of [user@]host[:port] (an IPv6 address goes in brackets)",
     "ProxyJump {0} 不是 [user@]host[:port] 形式的列表（IPv6 地址需放在方括号内）"},
    {"Match all cannot be combined with other criteria", "Match all 不能与其他条件同用"},
    {"Match {p} is not a criterion ssh knows", "ssh 不认识 Match 条件 {0}"},
    {"Match has no criteria", "Match 没有条件"},
    {"line {n}: ssh refuses {p} as a host name (it holds a character such as \",\" or \"$\"); a Host line separates "
     "its names with blanks",
     "第 {0} 行：ssh 不接受 {1} 作为主机名（含有 \",\" 或 \"$\" 之类的字符）；Host 行的多个名称应以空白分隔"},
    // One host's values.
    {"HostName {p} has a %-token ssh does not accept; kept as written",
     "HostName {0} 含有 ssh 不接受的 % 记号；按原样保留"},
    {"CanonicalizeHostname looks the name up in DNS; imported as {p}",
     "CanonicalizeHostname 会经 DNS 查找主机名；按 {0} 导入"},
    {"IdentityFile {p} cannot be expanded as ssh would; not imported", "IdentityFile {0} 无法像 ssh 那样展开；未导入"},
    {"ssh offers {n} identity files; only the first ({p}) is imported",
     "ssh 会提供 {0} 个身份文件；只导入第一个（{1}）"},
    {"ProxyJump {p} is not a list of [user@]host[:port]; imported without it",
     "ProxyJump {0} 不是 [user@]host[:port] 形式的列表；导入时已略去"},
    {"ProxyCommand {p} is not a jump through ssh; imported without it",
     "ProxyCommand {0} 不是经由 ssh 的跳转；导入时已略去"},
    {"Match at {p} line {n} is not understood; its block is skipped", "无法识别 {0} 第 {1} 行的 Match；已跳过该块"},
    {"Match exec at {p} line {n} was not run; the settings of its block are not applied",
     "{0} 第 {1} 行的 Match exec 未执行；该块的设置未生效"},
    {"Port {p} at {p} line {n} is not a port; ignored", "{1} 第 {2} 行的 Port {0} 不是有效端口；已忽略"},
    {"ssh goes through {n} jump hosts; Velmora dials at most {n}", "ssh 要经过 {0} 台跳板机；Velmora 最多经由 {1} 台"},
    // Jump hosts.
    {"jump host {p}: {m}", "跳板机 {0}：{1}"},
    {"ssh refuses the route (jumphost loop via {p})", "ssh 拒绝这条路由（经由 {0} 形成跳板环路）"},
    {"ssh offers it the identity file {p}, which a jump entry cannot carry; here ssh dials it without its own "
     "route, as the saved host would not",
     "ssh 会为它提供身份文件 {0}，跳板条目无法携带；ssh 在此连接它时不经它自己的路由，而保存的主机会经由该路由"},
    {"ssh offers it the identity file {p}, which a jump entry cannot carry; import that host to use the key",
     "ssh 会为它提供身份文件 {0}，跳板条目无法携带；请导入该主机以使用此密钥"},
    {"ssh reaches it through {p}, which is not imported", "ssh 经由 {0} 连接它，该路由未导入"},
    {"ssh reaches it through {p}, which leads back to it; ssh never connects",
     "ssh 经由 {0} 连接它，而该路由又绕回它自身；ssh 无法连上"},
    {"ssh reaches it through {p}, more than {n} jump hosts deep; not imported",
     "ssh 经由 {0} 连接它，跳板超过 {1} 层；未导入"},
    // A path or name joined to a sentence.
    {"{p}: {m}", "{0}：{1}"},
    {"{p} line {n}: {m}; ssh refuses this configuration, the line is left out",
     "{0} 第 {1} 行：{2}；ssh 拒绝此配置，已略去该行"},
    {"{p} nests Include deeper than {n} levels; ssh refuses such a configuration",
     "{0} 的 Include 嵌套超过 {1} 层；ssh 拒绝这样的配置"},
    {"{p} line {n}: {m}; ssh refuses this configuration unless an IgnoreUnknown line before it names it, the line "
     "is left out",
     "{0} 第 {1} 行：{2}；除非此前的 IgnoreUnknown 行列出它，ssh 拒绝此配置，已略去该行"},
    {"{n} more lines ssh refuses are named on the row of {p}", "另有 {0} 行 ssh 拒绝的配置，均列在 {1} 一行"},
    {"{p} has an unterminated quote", "{0} 的引号未闭合"},
    {"{p} has no value", "{0} 没有值"},
    {"{p} has an empty value", "{0} 的值为空"},
    {"{p} has no target", "{0} 没有转发目标"},
    {"{p} has words after its value ({p})", "{0} 的值后面还有多余的词（{1}）"},
    {"{p} must stand alone", "{0} 只能单独使用"},
    {"{p} is not an option ssh knows", "ssh 不认识选项 {0}"},
    {"{p} is not yes or no", "{0} 不是 yes 或 no"},
    {"{p} is not one of ({p})", "{0} 不是以下之一：{1}"},
    {"{p} is not yes, no or a socket path", "{0} 不是 yes、no 或套接字路径"},
    {"{p} is not a socket path ssh can expand", "{0} 不是 ssh 能展开的套接字路径"},
    {"{p} is not a time (such as 30, 90s or 5m)", "{0} 不是时间（如 30、90s 或 5m）"},
    {"{p} is not a time", "{0} 不是时间"},
    {"{p} is not a whole number", "{0} 不是非负整数"},
    {"{p} names an algorithm ssh does not know", "{0} 含有 ssh 不认识的算法"},
    {"{p} is not a log level", "{0} 不是日志级别"},
    {"{p} is not a syslog facility", "{0} 不是 syslog 类别"},
    {"{p} is not a forwarding ssh reads", "{0} 不是 ssh 能读懂的转发设置"},
    {"{p} is not host:port", "{0} 不是 host:port 形式"},
    {"{p} is not one character, ^X or none", "{0} 不是单个字符、^X 或 none"},
    {"{p} is not a variable name", "{0} 不是环境变量名"},
    {"{p} is not NAME=value", "{0} 不是 NAME=value 形式"},
    {"{p} is not yes, no or a time", "{0} 不是 yes、no 或时间"},
    {"{p} is not a tunnel device", "{0} 不是隧道设备"},
    {"{p} is not a QoS class", "{0} 不是 QoS 类别"},
    {"{p} is not a data amount ssh accepts", "{0} 不是 ssh 接受的数据量"},
    {"{p} is not a domain", "{0} 不是域名"},
    {"{p} is not from:to", "{0} 不是 from:to 形式"},
    {"{p} is not an octal mask", "{0} 不是八进制掩码"},
    {"{p} is not a hash", "{0} 不是哈希算法名"},
    {"{p} is not yes, no, ask, confirm or a time", "{0} 不是 yes、no、ask、confirm 或时间"},
};

class matcher {
 public:
  // `text` said in Chinese, or nothing when it is no known sentence.
  std::optional<std::string> say(std::string_view text, int depth) {
    if (depth > 16 || text.empty()) return std::nullopt;
    // Every text met is a piece of the one being said: each is tried once.
    const auto key = std::make_pair(text.data(), text.size());
    if (auto it = said_.find(key); it != said_.end()) return it->second;
    std::optional<std::string> out;
    for (const form& f : kForms) {
      std::vector<std::string> parts;
      if (match(f.en, text, parts, depth)) {
        out = fill(f.zh, parts);
        break;
      }
    }
    said_.emplace(key, out);
    return out;
  }

 private:
  std::map<std::pair<const char*, std::size_t>, std::optional<std::string>> said_;

  // Matches the rest of a form against the rest of the text, collecting the
  // placeholders' values (already said in Chinese where they are sentences).
  bool match(std::string_view en, std::string_view text, std::vector<std::string>& parts, int depth) {
    const std::size_t open = en.find('{');
    if (open == std::string_view::npos) return en == text;
    if (!text.starts_with(en.substr(0, open))) return false;
    const char kind = en[open + 1];
    en.remove_prefix(open + 3);
    text.remove_prefix(open);
    // The literal that follows the placeholder bounds its value.
    const std::string_view next = en.substr(0, en.find('{'));
    const std::size_t mark = parts.size();
    auto tryValue = [&](std::string_view value, std::string_view rest) {
      std::optional<std::string> got = placeholder(kind, value, depth);
      if (!got) return false;
      parts.push_back(std::move(*got));
      if (match(en, rest, parts, depth)) return true;
      parts.resize(mark);
      return false;
    };
    if (next.empty()) return tryValue(text, {});
    for (std::size_t at = text.find(next, 1); at != std::string_view::npos; at = text.find(next, at + 1)) {
      if (tryValue(text.substr(0, at), text.substr(at))) return true;
    }
    return false;
  }

  std::optional<std::string> placeholder(char kind, std::string_view value, int depth) {
    if (value.empty()) return std::nullopt;
    switch (kind) {
      case 'n':
        for (char ch : value) {
          if (ch < '0' || ch > '9') return std::nullopt;
        }
        return std::string(value);
      case 'm': return say(value, depth + 1);
      case 'e': {
        // Quoted as it stands when the window has no words for it.
        const ShownError e = ExplainError(value);
        return e.Unknown ? vault::SanitizeLogText(value) : e.Sentence;
      }
      default: return std::string(value);
    }
  }

  static std::string fill(std::string_view zh, const std::vector<std::string>& parts) {
    std::string out;
    while (!zh.empty()) {
      const std::size_t open = zh.find('{');
      if (open == std::string_view::npos || open + 2 >= zh.size() || zh[open + 2] != '}') {
        out += zh;
        break;
      }
      out += zh.substr(0, open);
      out += parts.at(std::size_t(zh[open + 1] - '0'));
      zh.remove_prefix(open + 3);
    }
    return out;
  }
};

}  // namespace

std::string importMessageText(std::string_view text) {
  // Longer texts are not the importer's sentences; they are shown as they are.
  if (text.size() > 4096) return std::string(text);
  matcher m;
  if (auto zh = m.say(text, 0)) return *zh;
  // The window's own context before the importer's text ("扫描失败：...").
  constexpr std::string_view wide = "\xEF\xBC\x9A";  // "："
  if (std::size_t at = text.find(wide); at != std::string_view::npos) {
    if (auto zh = m.say(text.substr(at + wide.size()), 0)) {
      return std::string(text.substr(0, at + wide.size())) + *zh;
    }
  }
  return std::string(text);
}

std::vector<std::string> importMessageTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(importMessageText(t));
  return out;
}

}  // namespace workspace
