// The importer's warnings and errors as the window says them. The texts come
// from the importer itself, run on small files, so that a sentence the
// importer changes shows up here as one the window no longer says.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/importer/importer.h"
#include "internal/importer/sshconfig.h"
#include "internal/ui/importer/imports.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// Every `{d}` in `text` replaced with `dir`.
std::string at(std::string text, const std::string& dir) {
  for (std::size_t i = text.find("{d}"); i != std::string::npos; i = text.find("{d}", i + dir.size())) {
    text.replace(i, 3, dir);
  }
  return text;
}

std::vector<std::string> said(const std::vector<std::string>& texts) { return importMessageTexts(texts); }

std::vector<std::string> expected(const std::vector<std::string>& texts, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(at(t, dir));
  return out;
}

TEST(ImportMessageText, SessionExportWarningsOfAFolderScan) {
  TempDir tmp("velmora-import-text");
  const std::string d = (tmp.path() / "scan").string();
  fs::create_directories(d);
  WriteFile(d + "/a_connect_config.json",
            R"([{"name":"a","host":"h1","conection_type":"telnet"},
                {"name":"b","host":"","conection_type":"100"},
                {"name":"c","host":"h3","port":70000,"conection_type":"100"},
                {"name":"d","host":"h4","conection_type":"100","secret_key_path":"-----BEGIN OPENSSH PRIVATE KEY-----\nx"},
                {"name":"e","host":"h5","conection_type":"100","password":"x"},
                5])");
  WriteFile(d + "/b_termius.json", R"({"hosts":[{"label":"t","address":"h6","password":"p"}]})");
  WriteFile(d + "/c1.json", R"({"hosts":[)");
  WriteFile(d + "/c2.json", R"({} x)");
  WriteFile(d + "/c3.json", R"({"a":@})");
  WriteFile(d + "/c4.json", R"("text")");
  WriteFile(d + "/c5.json", R"({"other":1})");
  WriteFile(d + "/d1.xsh", "[SessionInfo]\nVersion=5\n");
  WriteFile(d + "/d2.xsh", "[CONNECTION]\nProtocol=SSH\n");
  WriteFile(d + "/d3.xsh", "[CONNECTION]\nHost=h7\nPort=0\nProtocol=SSH\n");
  WriteFile(d + "/d4.xsh", "[CONNECTION]\nHost=h8\nProtocol=TELNET\n");
  WriteFile(d + "/d5.xsh", "[CONNECTION]\nHost=h9\nProtocol=SSH\n[CONNECTION:AUTHENTICATION]\nPassword=abc\n");
  WriteFile(d + "/d6.xsh", std::string("\xFF\xFE[\0C", 5));
  WriteFile(d + "/d7.xsh", "[CONNECTION]\nHost=\xC3\x28\n");
  WriteFile(d + "/e1.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Other]\n");
  WriteFile(d + "/e2.reg",
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\bad%zz]\n\"HostName\"=\"h\"\n"
            "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\tel]\n\"HostName\"=\"h\"\n"
            "\"Protocol\"=\"telnet\"\n"
            "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\nohost]\n\"Protocol\"=\"ssh\"\n"
            "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\dword]\n\"HostName\"=\"h\"\n"
            "\"PortNumber\"=\"22\"\n"
            "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\zero]\n\"HostName\"=\"h\"\n"
            "\"PortNumber\"=dword:00000000\n");
  WriteFile(d + "/f1.csv", "");
  WriteFile(d + "/f2.csv", "label,user\nx,y\n");
  WriteFile(d + "/f3.csv",
            "label,hostname,protocol,port,password\n"
            "tel,h,telnet,,\n"
            "nohost,,ssh,,\n"
            "port,h,ssh,0,\n"
            "pw,h,ssh,,secret\n"
            "short,h\n"
            "bare,h\"x,ssh,,\n");
  WriteFile(d + "/f4.csv", "label,\"hostname\"x\n");
  WriteFile(d + "/g.txt", "hello\n");
  {
    // A file past the size limit costs nothing on disk.
    WriteFile(d + "/h.json", "");
    ASSERT_EQ(::truncate((d + "/h.json").c_str(), 17 * 1024 * 1024), 0);
  }
  std::string deep = d;
  for (int i = 0; i < 10; ++i) deep += "/x";
  fs::create_directories(deep);

  auto got = importer::ImportSessionsFromPath(core::Context::Background(), d, importer::KindAuto);
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(said(got.result.Warnings),
            expected(
                {
                    "{d}/a_connect_config.json：第 1 个会话：已跳过非 SSH 会话",
                    "{d}/a_connect_config.json：第 2 个会话：已跳过没有主机地址的会话",
                    "{d}/a_connect_config.json：第 3 个会话：SSH 端口无效，应为 1–65535",
                    "{d}/a_connect_config.json：第 4 个会话：已跳过内嵌的私钥；请另行导入 Velmora 保险箱",
                    "{d}/a_connect_config.json：第 5 个会话：已跳过加密保存的密码；请在 Velmora "
                    "保险箱中重新录入，或解锁保险箱以使用已有凭据",
                    "{d}/a_connect_config.json：第 6 个会话：已跳过无效的会话记录",
                    "{d}/b_termius.json：第 1 个会话：已跳过保存的密码；请在 Velmora 保险箱中重新录入",
                    "{d}/c1.json：JSON 文档无效或不完整",
                    "{d}/c2.json：JSON 文档之后还有多余内容",
                    "{d}/c3.json：JSON 在第 6 字节处无效",
                    "{d}/c4.json：应为 JSON 会话对象或数组",
                    "{d}/c5.json：JSON 中没有会话记录",
                    "{d}/d1.xsh：缺少 Xshell 的 [CONNECTION] 段",
                    "{d}/d2.xsh：Xshell 会话缺少主机地址",
                    "{d}/d3.xsh：SSH 端口无效，应为 1–65535",
                    "{d}/d4.xsh：已跳过非 SSH 会话",
                    "{d}/d5.xsh：已跳过加密保存的密码；请在 Velmora 保险箱中重新录入，或解锁保险箱以使用已有凭据",
                    "{d}/d6.xsh：UTF-16 会话文本不完整",
                    "{d}/d7.xsh：会话文本应为 UTF-8 或 UTF-16 编码",
                    "{d}/e1.reg：缺少 PuTTY 的 Sessions 注册表项",
                    "{d}/e2.reg：第 1 个 PuTTY 会话：已跳过无效的 PuTTY 会话名",
                    "{d}/e2.reg：第 2 个 PuTTY 会话：已跳过非 SSH 会话",
                    "{d}/e2.reg：第 3 个 PuTTY 会话：已跳过没有主机地址的会话",
                    "{d}/e2.reg：第 4 个 PuTTY 会话：已跳过无效的 PuTTY PortNumber 值",
                    "{d}/e2.reg：第 5 个 PuTTY 会话：SSH 端口无效，应为 1–65535",
                    "{d}/f1.csv：Termius CSV 缺少表头",
                    "{d}/f2.csv：Termius CSV 需要 Hostname/IP、Host 或 Address 列",
                    "{d}/f3.csv：CSV 第 2 行：已跳过非 SSH 会话",
                    "{d}/f3.csv：CSV 第 3 行：已跳过没有主机地址的会话",
                    "{d}/f3.csv：CSV 第 4 行：SSH 端口无效，应为 1–65535",
                    "{d}/f3.csv：CSV 第 5 行：已跳过保存的密码；请在 Velmora 保险箱中重新录入",
                    "{d}/f3.csv：已跳过 CSV 记录：第 6 行的记录字段数不符",
                    "{d}/f3.csv：已跳过 CSV 记录：第 7 行第 7 列解析出错：未加引号的字段中出现了 \"",
                    "{d}/f4.csv：Termius CSV 表头无效：第 1 行第 17 列解析出错：带引号的字段中多了或少了 \"",
                    "{d}/g.txt：无法识别的会话导出格式",
                    "{d}/h.json：文件超出会话导入的 16 MiB 上限",
                    "{d}：已跳过深于 8 层的目录",
                },
                d));
}

// Every warning of the hosts of `text`, each once, in the order met.
std::vector<std::string> hostWarnings(const std::vector<importer::SSHConfigHost>& hosts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& h : hosts) {
    for (const auto& w : h.Warnings) {
      if (seen.insert(w).second) out.push_back(w);
    }
  }
  return out;
}

TEST(ImportMessageText, OpenSSHConfigurationWarnings) {
  TempDir tmp("velmora-import-text");
  const fs::path ssh = tmp.path() / ".ssh";
  fs::create_directories(ssh / "adir");
  importer::SSHConfigEnv env = importer::SSHConfigEnv::Current();
  env.Home = tmp.path().string();
  env.UserHome = tmp.path().string();
  const std::string src = (ssh / "config").string();
  WriteFile(ssh / "big", "");
  ASSERT_EQ(::truncate((ssh / "big").c_str(), 17 * 1024 * 1024), 0);
  WriteFile(ssh / "self", "Include self\n");
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> want;  // {d}: the configuration's folder
  };
  const Case cases[] = {
      {"refused lines",
       "\xEF\xBB\xBFHost r\n  Port x\n  HostName\n  User \"open\n  ProxyJump a,,b\n  CanonicalizeHostname maybe\n"
       "  UseKeychain yes\n  HostName a b\n  Compression maybe\n  User u\n",
       {
           "{d}/config 第 1 行：文件以 UTF-8 字节顺序标记（BOM）开头；ssh 拒绝此配置，已略去该行",
           "{d}/config 第 2 行：Port x 不是有效端口；ssh 拒绝此配置，已略去该行",
           "{d}/config 第 3 行：HostName 没有值；ssh 拒绝此配置，已略去该行",
           "{d}/config 第 4 行：User 的引号未闭合；ssh 拒绝此配置，已略去该行",
           "{d}/config 第 5 行：ProxyJump a,,b 不是 [user@]host[:port] 形式的列表（IPv6 地址需放在方括号内）；ssh "
           "拒绝此配置，已略去该行",
           "{d}/config 第 6 行：CanonicalizeHostname maybe 不是以下之一：true, false, yes, no, always；ssh "
           "拒绝此配置，已略去该行",
           "{d}/config 第 7 行：ssh 不认识选项 UseKeychain；除非此前的 IgnoreUnknown 行列出它，ssh "
           "拒绝此配置，已略去该行",
           "{d}/config 第 8 行：HostName 的值后面还有多余的词（b）；ssh 拒绝此配置，已略去该行",
           "{d}/config 第 9 行：Compression maybe 不是以下之一：yes, no；ssh 拒绝此配置，已略去该行",
       }},
      {"match blocks",
       "Host m\n  User u\nMatch foo bar\n  User v\nMatch exec \"true\"\n  User w\n",
       {
           "{d}/config 第 3 行：ssh 不认识 Match 条件 foo；ssh 拒绝此配置，已略去该行",
           "{d}/config：m：{d}/config 第 5 行的 Match exec 未执行；该块的设置未生效",
       }},
      {"host values",
       "Host pct\n  HostName %z\n"
       "Host canon\n  CanonicalizeHostname yes\n  CanonicalDomains example.com\n"
       "Host ids\n  IdentityFile ~/.ssh/a\n  IdentityFile ~/.ssh/b\n"
       "Host badid\n  IdentityFile ${VELMORA_TEST_UNSET_VARIABLE}/k\n"
       "Host pc\n  ProxyCommand nc %h %p\n"
       "Host a,b\n  HostName x\n",
       {
           "{d}/config：pct：HostName %z 含有 ssh 不接受的 % 记号；按原样保留",
           "{d}/config：canon：CanonicalizeHostname 会经 DNS 查找主机名；按 canon 导入",
           "{d}/config：ids：ssh 会提供 2 个身份文件；只导入第一个（{d}/a）",
           "{d}/config：badid：IdentityFile ${VELMORA_TEST_UNSET_VARIABLE}/k 无法像 ssh 那样展开；未导入",
           "{d}/config：pc：ProxyCommand nc pc 22 不是经由 ssh 的跳转；导入时已略去",
           "{d}/config：a,b：第 13 行：ssh 不接受 a,b 作为主机名（含有 \",\" 或 \"$\" 之类的字符）；Host "
           "行的多个名称应以空白分隔",
       }},
      {"jump hosts",
       "Host via8\n  ProxyJump h1,h2,h3,h4,h5,h6,h7,h8\n"
       "Host loop\n  ProxyJump loop\n"
       "Host viakey\n  ProxyJump u@khop\n"
       "Host khop\n  IdentityFile ~/.ssh/k\n"
       "Host vianamed\n  ProxyJump p1,kr\n"
       "Host kr\n  ProxyJump p2\n  IdentityFile ~/.ssh/k\n"
       "Host vianc\n  ProxyJump nchop\n"
       "Host nchop\n  ProxyCommand nc x 22\n"
       "Host back\n  ProxyJump b1\n"
       "Host b1\n  ProxyJump back\n"
       "Host deep\n  ProxyJump d1\n"
       "Host d1\n  ProxyJump d2\nHost d2\n  ProxyJump d3\nHost d3\n  ProxyJump d4\nHost d4\n  ProxyJump d5\n"
       "Host d5\n  ProxyJump d6\nHost d6\n  ProxyJump d7\nHost d7\n  ProxyJump d8\nHost d8\n  ProxyJump d9\n"
       "Host d9\n  HostName d9.example\n",
       {
           "{d}/config：via8：ssh 要经过 8 台跳板机；Velmora 最多经由 7 台",
           "{d}/config：loop：跳板机 loop：ssh 拒绝这条路由（经由 loop 形成跳板环路）",
           "{d}/config：loop：跳板机 loop：ssh 经由 loop 连接它，而该路由又绕回它自身；ssh 无法连上",
           "{d}/config：viakey：跳板机 u@khop：ssh 会为它提供身份文件 "
           "{d}/k，跳板条目无法携带；请导入该主机以使用此密钥",
           "{d}/config：vianamed：跳板机 kr：ssh 会为它提供身份文件 {d}/k，跳板条目无法携带；ssh "
           "在此连接它时不经它自己的路由，而保存的主机会经由该路由",
           "{d}/config：vianc：跳板机 nchop：ssh 经由 nc x 22 连接它，该路由未导入",
           "{d}/config：nchop：ProxyCommand nc x 22 不是经由 ssh 的跳转；导入时已略去",
           "{d}/config：back：跳板机 b1：跳板机 back：ssh 经由 b1 连接它，而该路由又绕回它自身；ssh 无法连上",
           "{d}/config：b1：跳板机 back：跳板机 b1：ssh 经由 back 连接它，而该路由又绕回它自身；ssh 无法连上",
           "{d}/config：deep：跳板机 d1：跳板机 d2：跳板机 d3：跳板机 d4：跳板机 d5：跳板机 d6：跳板机 d7：跳板机 "
           "d8：ssh 经由 d9 连接它，跳板超过 7 层；未导入",
       }},
      {"included files",
       "Include adir big\nInclude self\nHost i\n  HostName i.example\n",
       {
           "{d}/config：{d}/adir：已跳过引用的文件：不是普通文件",
           "{d}/config：{d}/big：已跳过引用的文件：超出大小上限",
           "{d}/config：{d}/self 的 Include 嵌套超过 16 层；ssh 拒绝这样的配置",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(said(hostWarnings(importer::ParseSSHConfigSource(c.config, src, env, core::Context::Background()))),
              expected(c.want, ssh.string()));
  }
  // The configuration itself cannot be read.
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {(ssh / "adir").string(), "OpenSSH 配置不是普通文件"},
           {(ssh / "big").string(), "OpenSSH 配置超出 16 MiB 上限"},
           {(ssh / "none").string(), "无法打开 {d}/none：文件或目录不存在，可能已被移动或删除。请检查路径后重试。"},
       }) {
    auto got = importer::ParseSSHConfigFile(path, env);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(importMessageText(got.error().Message()), at(want, ssh.string()));
  }
}

TEST(ImportMessageText, ErrorsOfAWholeImport) {
  TempDir tmp("velmora-import-text");
  const std::string d = tmp.path().string();
  WriteFile(d + "/c1.json", R"({"hosts":[)");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"", "auto"}, "未指定导入路径"},
      {{d, "bogus"}, "未知的导入来源"},
      {{d + "/none", "auto"}, "无法读取 {d}/none 的信息：文件或目录不存在，可能已被移动或删除。请检查路径后重试。"},
      {{d + "/fifo", "auto"}, "{d}/fifo：只能从普通文件导入会话"},
      {{d + "/c1.json", "auto"}, "{d}/c1.json：JSON 文档无效或不完整"},
  };
  for (const auto& [in, want] : cases) {
    auto got = importer::ImportSessionsFromPath(core::Context::Background(), in.first, in.second);
    ASSERT_TRUE(got.error) << in.first;
    EXPECT_EQ(importMessageText(got.error->Message()), at(want, d)) << got.error->Message();
    // As the dialog's error line carries it, after its own context.
    EXPECT_EQ(importMessageText("扫描失败：" + got.error->Message()), "扫描失败：" + at(want, d));
  }
}

// The forms the small files above cannot bring about (system failures,
// limits in the thousands), and texts that are no importer sentence.
TEST(ImportMessageText, FormsBeyondTheFixturesAndUnknownTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"/s: stopped at the 2000 file scan limit", "/s：已达到 2000 个文件的扫描上限，其余未扫描"},
      {"readdirent /s/a: " + std::string(std::strerror(EIO)), "无法读取目录 /s/a：读写错误"},
      {"lstat /s/a: " + std::string(std::strerror(EACCES)), "无法读取 /s/a 的信息：没有权限，当前账户不能执行这个操作。请检查文件或目录的权限，或换用有权限的账户。"},
      {"open /s/a: " + std::string(std::strerror(EACCES)), "无法打开 /s/a：没有权限，当前账户不能执行这个操作。请检查文件或目录的权限，或换用有权限的账户。"},
      {"/s/a.json: read /s/a.json: " + std::string(std::strerror(EIO)), "/s/a.json：无法读取 /s/a.json：读写错误"},
      {"open /s/a: Some new failure", "无法打开 /s/a：Some new failure"},
      {"getwd: " + std::string(std::strerror(ENOENT)), "无法确定当前目录：文件或目录不存在，可能已被移动或删除。请检查路径后重试。"},
      {"/c: more than 512 included files or 32 MiB in all; the rest are not read",
       "/c：引用的文件超过 512 个或总量超过 32 MiB；其余未读取"},
      {"/c: the configuration repeats its included files too often; the rest is not read",
       "/c：配置重复引用所含文件的次数过多；其余未读取"},
      {"/c: web: ProxyJump %x is not a list of [user@]host[:port]; imported without it",
       "/c：web：ProxyJump %x 不是 [user@]host[:port] 形式的列表；导入时已略去"},
      {"/c: web: Port %p at /c line 4 is not a port; ignored", "/c：web：/c 第 4 行的 Port %p 不是有效端口；已忽略"},
      {"/c: skipped CSV record: record on line 3; parse error on line 4, column 2: extraneous or missing \" in "
       "quoted field",
       "/c：已跳过 CSV 记录：第 3 行的记录在第 4 行第 2 列解析出错：带引号的字段中多了或少了 \""},
      // Not the importer's: shown as they are.
      {"", ""},
      {"新增 1 / 更新 0 / 失败 1", "新增 1 / 更新 0 / 失败 1"},
      {"something else entirely", "something else entirely"},
      {"/a: session 1: skipped a new kind of session", "/a: session 1: skipped a new kind of session"},
      {"打开文件选择器失败：portal went away", "打开文件选择器失败：portal went away"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(importMessageText(in), want) << in;
}

// With the privacy mask the rows are counted from the importer's own texts,
// whatever the window says them as.
TEST(ImportMessageText, PrivacyMaskCountsTheImportersTexts) {
  const std::vector<std::string> warnings = {
      "/x/a.json: session 1: skipped non-SSH session", "/x/b.xsh: skipped non-SSH session",
      "/x/a.json: session 2: saved password skipped; re-enter it in Velmora Vault",
      "/x/a.json: session 3: inline private key skipped; import it into Velmora Vault separately",
      "/x/c.txt: unrecognized session export format"};
  EXPECT_EQ(maskedImportWarnings(warnings),
            (std::vector<std::string>{"已跳过 2 条非 SSH 会话", "已跳过 2 条凭据，可在保险箱中重新录入",
                                      "其他来源提示 1 条"}));
}

}  // namespace
}  // namespace workspace
