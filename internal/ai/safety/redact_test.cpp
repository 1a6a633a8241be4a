#include "internal/ai/safety/redact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace safety {
namespace {

using Secrets = std::vector<std::string>;

std::string Redact(std::string_view s, bool privacy = false, const Secrets& secrets = {}) {
  return redactContext(s, 0, privacy, secrets).text;
}

struct RedactCase {
  std::string input;
  std::string want;
};

class SecretForms : public ::testing::TestWithParam<RedactCase> {};

TEST_P(SecretForms, ReplacesOnlyTheSecret) {
  EXPECT_EQ(Redact(GetParam().input), GetParam().want);
  // SanitizeContext is the same on text without escapes.
  EXPECT_EQ(SanitizeContext(GetParam().input, false), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretForms,
    ::testing::Values(
        // Private keys, closed, unclosed, with other words before PRIVATE KEY.
        RedactCase{"key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA\n-----END OPENSSH PRIVATE "
                   "KEY-----\nafter",
                   "key:\n[REDACTED:PRIVATE_KEY]\nafter"},
        RedactCase{"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END RSA PRIVATE KEY----- tail",
                   "[REDACTED:PRIVATE_KEY] tail"},
        RedactCase{"x -----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nstill key", "x [REDACTED:PRIVATE_KEY]"},
        RedactCase{"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
                   "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
        // JSON members: quotes kept, content masked, escapes part of it.
        RedactCase{R"({"token": "abc\"def", "user": "bob"})", R"({"token": "[REDACTED:SECRET]", "user": "bob"})"},
        RedactCase{R"({"Password":"p@ss w0rd"})", R"({"Password":"[REDACTED:SECRET]"})"},
        RedactCase{"{\"api_key\" :\n \"sk", "{\"api_key\" :\n \"[REDACTED:SECRET]"},
        RedactCase{R"({"authorization":"Basic dXNlcjpwYXNz"})", R"({"authorization":"[REDACTED:SECRET]"})"},
        RedactCase{R"({"token": ""})", R"({"token": ""})"},
        // key=value assignments read as one shell word.
        RedactCase{"export PASSWORD=hunter2; echo ok", "export PASSWORD=[REDACTED:SECRET]; echo ok"},
        RedactCase{"secret = \"two words\" next", "secret = [REDACTED:SECRET] next"},
        RedactCase{"token='a b'c|x", "token=[REDACTED:SECRET]|x"},
        RedactCase{"api_key=abc\\\ndef end", "api_key=[REDACTED:SECRET] end"},
        RedactCase{"access_key=\"unterminated value", "access_key=[REDACTED:SECRET]"},
        RedactCase{"DB_PASSWORD=hunter2 MYTOKEN=x", "DB_PASSWORD=hunter2 MYTOKEN=x"},
        RedactCase{"password=", "password="},
        // Bearer tokens.
        RedactCase{"use bearer abc.DEF-123_x~+/== now", "use bearer [REDACTED:BEARER] now"},
        // Published API-key formats.
        RedactCase{"k=sk-proj-AbC123_x-y and sk-ant-api03-QQQ", "k=[REDACTED:API_KEY] and [REDACTED:API_KEY]"},
        RedactCase{"AIzaSyA-1234567890abcdefghij", "[REDACTED:API_KEY]"},
        RedactCase{"ghp_abcdefABCDEF0123456789 gho_x github_pat_11AB_cd",
                   "[REDACTED:API_KEY] [REDACTED:API_KEY] [REDACTED:API_KEY]"},
        RedactCase{"xoxb-123-456-abc xoxp-1 xoxe-1", "[REDACTED:API_KEY] [REDACTED:API_KEY] xoxe-1"},
        RedactCase{"id AKIAIOSFODNN7EXAMPLE ok AKIAIOSFODNN7EXAMPLEX",
                   "id [REDACTED:API_KEY] ok AKIAIOSFODNN7EXAMPLEX"},
        RedactCase{"task-force ask-me", "task-force ask-me"},
        // JWTs.
        RedactCase{"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-nature= done", "jwt [REDACTED:JWT] done"},
        // Authorization headers: the header span absorbs the bearer span.
        RedactCase{"Authorization: Bearer abc.def\nnext line", "Authorization: [REDACTED:AUTHORIZATION]\nnext line"},
        RedactCase{"curl -H 'Authorization: Basic dXNlcg==' https://x",
                   "curl -H 'Authorization: [REDACTED:AUTHORIZATION]' https://x"},
        RedactCase{"-H \"authorization:token a\\\"b\" more", "-H \"authorization:[REDACTED:AUTHORIZATION]\" more"},
        RedactCase{"Authorization:\r\n", "Authorization:\r\n"},
        // URL credentials: user kept, password masked; an already masked one stays.
        RedactCase{"git clone https://bob:s3cr3t@example.com/r.git",
                   "git clone https://bob:[REDACTED:URL_CREDENTIALS]@example.com/r.git"},
        RedactCase{"redis://default:[REDACTED]@cache:6379", "redis://default:[REDACTED]@cache:6379"},
        // Nothing to mask.
        RedactCase{"", ""},
        RedactCase{"plain text, 10.0.0.1 and ::1 without the mask", "plain text, 10.0.0.1 and ::1 without the mask"}));

TEST(RedactContext, KnownSecrets) {
  // Too short to be searched here.
  EXPECT_EQ(Redact("pin abc here", false, {"abc"}), "pin abc here");
  // Four characters, counted as code points; overlapping hits merge.
  EXPECT_EQ(Redact("x aaaaa y aaaa", false, {"aaaa"}), "x [REDACTED:SECRET] y [REDACTED:SECRET]");
  EXPECT_EQ(Redact("密码是口令甲乙", false, {"口令甲乙"}), "密码是[REDACTED:SECRET]");
  EXPECT_EQ(Redact("e=é€", false, {"é€"}), "e=é€");
  // The same stretch found by the bearer row and as a known secret: the row wins.
  EXPECT_EQ(Redact("Bearer tok123456", false, {"tok123456"}), "Bearer [REDACTED:BEARER]");
}

TEST(RedactContext, PrivacyMaskOnAddresses) {
  EXPECT_EQ(Redact("ssh 10.1.22.3 and 127.0.0.1", true), "ssh 10.•.••.3 and 127.0.0.1");
  EXPECT_EQ(Redact("listen [::1]:8080 on fe80::1%eth0.", true), "listen [•••]:8080 on •••.");
  EXPECT_EQ(Redact("std::string s;", true), "st•••string s;");
  EXPECT_EQ(Redact("at 12:30:45 from aa:bb:cc:dd:ee:ff", true), "at 12:30:45 from aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(Redact("::ffff:10.1.2.3", true), "•••");
  // An address inside a secret takes the secret's marker.
  EXPECT_EQ(Redact("https://u:10.20.30.40@h", true), "https://u:[REDACTED:URL_CREDENTIALS]@h");
  const redactedText r = redactContext("a 10.1.22.3 b", 0, true, {});
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_TRUE(r.spans[0].address);
  EXPECT_EQ(r.spans[0], (redactedSpan{2, 2 + std::string("10.•.••.3").size(), "10.•.••.3", true}));
}

TEST(RedactContext, StartOffsetKeepsDetectionOverTheWholeText) {
  const std::string text = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\nBBBB\n-----END RSA PRIVATE KEY-----\nls\n";
  const std::size_t from = text.find("BBBB");
  const redactedText r = redactContext(text, from, false, {});
  EXPECT_EQ(r.text, "[REDACTED:PRIVATE_KEY]\nls\n");
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.spans[0].start, 0u);
  EXPECT_EQ(r.spans[0].end, std::string("[REDACTED:PRIVATE_KEY]").size());

  // Spans ending before the offset are gone; output coordinates are shifted.
  const redactedText r2 = redactContext("token=abc then token=def", 10, false, {});
  EXPECT_EQ(r2.text, "then token=[REDACTED:SECRET]");
  ASSERT_EQ(r2.spans.size(), 1u);
  EXPECT_EQ(r2.spans[0].start, 11u);
  EXPECT_EQ(redactContext("abc", 99, false, {}).text, "");
}

TEST(RedactContext, InvalidUTF8DoesNotHideASecret) {
  const std::string in = std::string("{\"password\":\"ab\xff") + "cd\"} token=x\xfey";
  EXPECT_EQ(Redact(in), "{\"password\":\"[REDACTED:SECRET]\"} token=[REDACTED:SECRET]");
}

// A real bash session captured with script(1): bracketed paste on and off,
// an OSC window title ended by BEL, SGR colours, a charset designation, cursor
// positioning and erase-in-line.
const char kCapturedSession[] =
    "\x1b[?2004hbash-5.2# export PS1='\\[\\e]0;velmora@box: ~/src\\a\\]\\[\\e[01;32m\\]u@box\\[\\e[00m\\]:\\[\\e[01;"
    "34m\\]~/src\\[\\e[00m\\]\\$ '\r\n"
    "\x1b[?2004l\r\x1b[?2004h\x1b]0;velmora@box: ~/src\a\x1b[01;32mu@box\x1b[00m:\x1b[01;34m~/src\x1b[00m# mkdir -p "
    "d && touch d/a.txt && ln -sf a.txt d/link && ls --color=always d\r\n"
    "\x1b[?2004l\ra.txt  \x1b[0m\x1b[01;36mlink\x1b[0m\r\n"
    "\x1b[?2004h\x1b]0;velmora@box: ~/src\a\x1b[01;32mu@box\x1b[00m:\x1b[01;34m~/src\x1b[00m# tput cup 3 7; tput el; "
    "printf \"moved\\n\"; tput sgr0\r\n"
    "\x1b[?2004l\r\x1b[4;8H\x1b[Kmoved\r\n"
    "\x1b(B\x1b[m\x1b[?2004h\x1b]0;velmora@box: ~/src\a\x1b[01;32mu@box\x1b[00m:\x1b[01;34m~/src\x1b[00m# grep "
    "--color=always -n ERR <<< \"x ERR y\"\r\n"
    "\x1b[?2004l\r\x1b[32m\x1b[K1\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[Kx \x1b[01;31m\x1b[KERR\x1b[m\x1b[K y\r\n"
    "\x1b[?2004h\x1b]0;velmora@box: ~/src\a\x1b[01;32mu@box\x1b[00m:\x1b[01;34m~/src\x1b[00m# exit\r\n"
    "\x1b[?2004l\rexit\r\n";

TEST(StripANSI, CapturedBashSession) {
  EXPECT_EQ(
      StripANSI(kCapturedSession),
      "bash-5.2# export PS1='\\[\\e]0;velmora@box: ~/src\\a\\]\\[\\e[01;32m\\]u@box\\[\\e[00m\\]:\\[\\e[01;34m\\]~"
      "/src\\[\\e[00m\\]\\$ '\r\n"
      "\ru@box:~/src# mkdir -p d && touch d/a.txt && ln -sf a.txt d/link && ls --color=always d\r\n"
      "\ra.txt  link\r\n"
      "u@box:~/src# tput cup 3 7; tput el; printf \"moved\\n\"; tput sgr0\r\n"
      "\rmoved\r\n"
      "u@box:~/src# grep --color=always -n ERR <<< \"x ERR y\"\r\n"
      "\r1:x ERR y\r\n"
      "u@box:~/src# exit\r\n"
      "\rexit\r\n");
}

TEST(StripANSI, SequencesAndControls) {
  struct {
    std::string in, want;
  } cases[] = {
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07"
       "after",
       "after"},
      {"\x1b]2;title\x1b\\after", "after"},
      {"\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"a\x1bPq#0;2;0;0;0never terminated\nline", "a"},
      {"a\x1bP1$r0m\x1b\\b", "ab"},
      {"\x1b_APC payload\x9c"
       "b",
       "b"},
      {"\x1b^pm\xc2\x9c"
       "b",
       "b"},
      {"\x1bXsos\x1b\\ok", "ok"},
      {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
      {std::string("nul\0del\x7f bell\a bs\b", 18), "nuldel bell bs"},
      {"\x9b"
       "31mraw csi",
       "raw csi"},
      {"\xc2\x9b"
       "1mutf8 csi",
       "utf8 csi"},
      {"\x9d"
       "0;t\x07"
       "8bit osc",
       "8bit osc"},
      {"c1 \x85\x90x\x9c gone", "c1  gone"},
      {"\x1b[?25l\x1b[2J\x1b[H\x1b[3;4rtext", "text"},
      {"\x1b[1;\n31mtext", "\n31mtext"},
      {"\x1b"
       "7save\x1b"
       "8\x1b=\x1b>\x1b(0\x1b)B\x1b#8",
       "save"},
      {"\x1b\x01"
       "x",
       "x"},
      {"end\x1b", "end"},
      {"\x1b \x1b", ""},
      {"月\xe6\x9c\x88 \xff\xa0 ok", "月月 \xff\xa0 ok"},
      {"\x1b]0;月 title\x07"
       "after",
       "after"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripANSI(c.in), c.want) << c.in;
}

TEST(StripANSI, ControlInsideEscIsDroppedLater) {
  // ESC followed by a control: only the ESC goes here; the control is then
  // dropped by the ordinary rule.
  EXPECT_EQ(StripANSI("a\x1b\x02"
                      "b"),
            "ab");
}

TEST(TerminalRune, C1BytesAndInvalidInput) {
  EXPECT_EQ(terminalRune("\x9b").cp, 0x9Bu);
  EXPECT_EQ(terminalRune("\x9b").size, 1u);
  EXPECT_EQ(terminalRune("\xc2\x9b").cp, 0x9Bu);
  EXPECT_EQ(terminalRune("\xc2\x9b").size, 2u);
  EXPECT_EQ(terminalRune("\xff").cp, 0xFFFDu);
  EXPECT_EQ(terminalRune("\xe6\x9c\x88").cp, 0x6708u);
  EXPECT_EQ(terminalRune("\xe6\x9c").size, 1u);
}

TEST(SanitizeContext, StripsThenRedacts) {
  EXPECT_EQ(SanitizeContext("\x1b[31mpass\x1b[0mword=hunter2 at 10.2.3.4", true),
            "password=[REDACTED:SECRET] at 10.•.•.4");
  EXPECT_EQ(SanitizeContext("run \x1b[1mabcd1\x1b[0m", false, std::vector<std::string>{"abcd"}),
            "run [REDACTED:SECRET]1");
}

TEST(ContextBounds, CutsAtCharactersAndAroundMarkers) {
  const std::vector<redactedSpan> none;
  EXPECT_EQ(contextBounds("abc", none, 0, false), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(contextBounds("abc", none, -5, true), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(contextBounds("abc", none, 3, true), std::make_pair(std::size_t{0}, std::size_t{3}));
  EXPECT_EQ(contextBounds("a月b", none, 3, false), std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(contextBounds("a月b", none, 3, true), std::make_pair(std::size_t{4}, std::size_t{5}));
  const std::vector<redactedSpan> spans = {{2, 8, "xxxxxx", false}};
  EXPECT_EQ(contextBounds("ab[MARK]cd", spans, 5, true), std::make_pair(std::size_t{8}, std::size_t{10}));
  EXPECT_EQ(contextBounds("ab[MARK]cd", spans, 5, false), std::make_pair(std::size_t{0}, std::size_t{2}));
  EXPECT_EQ(contextBounds("ab[MARK]cd", spans, 8, false), std::make_pair(std::size_t{0}, std::size_t{8}));
}

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(BuildContext, SectionsInOrderWithHeaders) {
  ContextSnapshot s;
  s.SessionTitle = "prod-web";
  s.HostLabel = "web-1";
  s.OSInfo = "\x1b[1mDebian 12\x1b[0m";
  s.CWD = "/srv/app\r\n";
  s.ActiveFilePath = "   ";
  s.LastErrorOutput = "permission denied";
  s.SelectedText = "sel";
  s.ActiveFileSnippet = "snippet";
  s.TerminalTail = "$ ls\na b\n\n";
  const BuiltContext b = BuildContext(s);
  EXPECT_EQ(b.SystemContext,
            "Session:\nprod-web\n\nHost:\nweb-1\n\nOS:\nDebian 12\n\nCWD:\n/srv/app\n\nLast error:\npermission "
            "denied\n\nSelected text:\nsel\n\nActive file snippet:\nsnippet\n\nTerminal tail:\n$ ls\na b");
  EXPECT_EQ(b.TailLines, 2);
  EXPECT_EQ(b.RedactionCount, 0);
  EXPECT_EQ(b.PreviewSummary, "已附带 2 行终端输出");
}

TEST(BuildContext, EmptySnapshot) {
  const BuiltContext b = BuildContext({});
  EXPECT_EQ(b.SystemContext, "");
  EXPECT_EQ(b.PreviewSummary, "未附带会话上下文");
  EXPECT_EQ(b.TailLines, 0);
}

TEST(BuildContext, OneByteBudgetWritesOneLetterWithoutHeader) {
  ContextSnapshot s;
  s.SessionTitle = "prod";
  s.HostLabel = "web";
  s.MaxBytes = 1;
  const BuiltContext b = BuildContext(s);
  EXPECT_EQ(b.SystemContext, "p");
  EXPECT_EQ(b.PreviewSummary, "已附带会话上下文");
}

TEST(BuildContext, TailOf500LinesKeepsTheLast120) {
  ContextSnapshot s;
  s.TerminalTail = Lines(1, 500);
  const BuiltContext b = BuildContext(s);
  EXPECT_EQ(b.SystemContext, "Terminal tail:\n" + Lines(381, 499) + "line 500");
  EXPECT_EQ(b.TailLines, 120);
  EXPECT_EQ(b.PreviewSummary, "已附带 120 行终端输出");
}

TEST(BuildContext, ByteCapCutsTheTailAtACharacter) {
  ContextSnapshot s;
  std::string tail;
  for (int i = 0; i < 120; ++i) tail += "第" + std::to_string(i) + "行输出内容比较长一些的终端文本" + "\n";
  s.TerminalTail = tail;
  s.MaxBytes = 500;
  const BuiltContext b = BuildContext(s);
  ASSERT_LE(b.SystemContext.size(), 500u);
  ASSERT_EQ(b.SystemContext.rfind("Terminal tail:\n", 0), 0u);
  const std::string kept = b.SystemContext.substr(15);
  EXPECT_NE((static_cast<unsigned char>(kept[0]) & 0xC0), 0x80);
  EXPECT_TRUE(tail.find(kept) != std::string::npos);
  EXPECT_EQ(b.TailLines, static_cast<int>(std::count(kept.begin(), kept.end(), '\n')) + 1);
  EXPECT_LT(b.TailLines, 120);
}

TEST(BuildContext, PrivateKeyAboveTheTailWindowStillMasked) {
  ContextSnapshot s;
  std::string tail = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 200; ++i) tail += "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ" + std::to_string(i) + "\n";
  tail += "-----END OPENSSH PRIVATE KEY-----\n$ uptime\n";
  s.TerminalTail = tail;
  s.MaxTailLines = 10;
  const BuiltContext b = BuildContext(s);
  EXPECT_EQ(b.SystemContext, "Terminal tail:\n[REDACTED:PRIVATE_KEY]\n$ uptime");
  EXPECT_EQ(b.RedactionCount, 1);
  EXPECT_EQ(b.TailLines, 2);
  EXPECT_EQ(b.PreviewSummary, "已附带 2 行终端输出 · 已脱敏 1 处凭据");
}

TEST(BuildContext, SummaryCountsSecretsAndAddresses) {
  ContextSnapshot s;
  s.TerminalTail = Lines(1, 118) + "token=abc\nexport PASSWORD=x\n";
  BuiltContext b = BuildContext(s);
  EXPECT_EQ(b.TailLines, 120);
  EXPECT_EQ(b.RedactionCount, 2);
  EXPECT_EQ(b.PreviewSummary, "已附带 120 行终端输出 · 已脱敏 2 处凭据");

  s.TerminalTail = Lines(1, 118) + "token=abc\nping 10.1.2.3\n";
  s.PrivacyMask = true;
  b = BuildContext(s);
  EXPECT_EQ(b.RedactionCount, 2);
  EXPECT_EQ(b.PreviewSummary, "已附带 120 行终端输出 · 已脱敏 2 处");

  // Known secrets and a section other than the tail.
  ContextSnapshot t;
  t.SelectedText = "conn pass: Sup3rSecret!";
  b = BuildContext(t, std::vector<std::string>{"Sup3rSecret!"});
  EXPECT_EQ(b.SystemContext, "Selected text:\nconn pass: [REDACTED:SECRET]");
  EXPECT_EQ(b.PreviewSummary, "已附带会话上下文 · 已脱敏 1 处凭据");
}

TEST(BuildContext, InvalidUTF8RunsBecomeOneReplacement) {
  ContextSnapshot s;
  s.HostLabel =
      "a\xff\xfe\xfd"
      "b\xc3";
  EXPECT_EQ(BuildContext(s).SystemContext,
            "Host:\na\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(BuildContext, LaterSectionsSkippedWhenFull) {
  ContextSnapshot s;
  s.SessionTitle = std::string(40, 's');
  s.HostLabel = std::string(40, 'h');
  s.CWD = "/x";
  s.MaxBytes = 60;
  const BuiltContext b = BuildContext(s);
  // "Session:\n" + 40 bytes = 49; with the 8-byte host header only 3 bytes
  // of the host fit, and then the text is full: the CWD is left out.
  EXPECT_EQ(b.SystemContext, "Session:\n" + std::string(40, 's') + "\n\nHost:\nhhh");
  EXPECT_LE(b.SystemContext.size(), 60u);
}

}  // namespace
}  // namespace safety
