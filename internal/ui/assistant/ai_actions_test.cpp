/*
 * Checks the assistant's plumbing and small widgets from the outside. The first tests feed text
 * through the scrubber, the error wording and the display maskers and compare what a user would
 * read. The plumbing tests use a Controller in a temporary directory, with a hand-drained queue
 * where the timing of a close matters. The widget tests draw on a headless UI and read the
 * registry, which shows the state of the last frame.
 */
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/storage/store.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/theme/palette.h"
#include "internal/vault/vault.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

bool holds(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(AIScrubber, HidesEveryFormOfTheKey) {
  struct Case {
    std::string key, text;
    std::vector<std::string> gone;  // must not survive clean
  };
  const std::vector<Case> cases = {
      {"sk-live-123456", "auth failed for sk-live-123456 at host", {"sk-live-123456"}},
      // A blank: the query form writes it as "+", the path form as "%20".
      {"ab cd/ef\"gh", "q=ab+cd%2Fef%22gh p=/ab%20cd%2Fef%22gh j=\"ab cd/ef\\\"gh\"", {"ab+cd", "ab%20cd", "ef\\\"gh"}},
      // Three bytes: below the redaction step's own minimum, still hidden.
      {"x9z", "key x9z and x9z", {"x9z"}},
  };
  for (const auto& c : cases) {
    auto s = newAIScrubber(c.key);
    // Four spellings are kept even when some are equal, as with "x9z", which needs no escaping.
    ASSERT_EQ(s.secrets.size(), 4u) << c.key;
    const std::string out = s.clean(c.text);
    for (const auto& g : c.gone) EXPECT_FALSE(holds(out, g)) << c.key << " -> " << out;
  }
  auto s = newAIScrubber("ab cd");
  // The first two are equal because nothing in "ab cd" needs a backslash. The last two are the
  // query and path forms of the blank.
  EXPECT_EQ(s.secrets, (std::vector<std::string>{"ab cd", "ab cd", "ab+cd", "ab%20cd"}));
  EXPECT_EQ(newAIScrubber("x9z").clean("key x9z."), "key [REDACTED:SECRET].");
  // An empty key must give no spellings at all, so that ordinary text passes through unchanged.
  EXPECT_TRUE(newAIScrubber("").secrets.empty());
  EXPECT_EQ(newAIScrubber("").clean("plain text"), "plain text");
}

TEST(AIScrubber, PartialCutsAKeyStillArriving) {
  auto s = newAIScrubber("qk-abcdef123");
  // "qk-ab" is the first five bytes of the key, so it is held back until more text arrives.
  EXPECT_EQ(s.partial("the key is qk-ab"), "the key is ");
  // A single matching byte is enough to be held back.
  EXPECT_EQ(s.partial("the key is q"), "the key is ");
  // More text that no longer matches the key: shown again.
  EXPECT_EQ(s.partial("the key is qk-ab!"), "the key is qk-ab!");
  // clean() replaces whole spellings and leaves a beginning alone; cutting is up to partial().
  EXPECT_EQ(s.clean("the key is qk-ab"), "the key is qk-ab");
  EXPECT_FALSE(holds(s.partial("the key is qk-abcdef123"), "qk-abcdef123"));
  // The query form's prefix counts too.
  auto b = newAIScrubber("a b c d");
  // The query form is "a+b+c+d", and "a+b+" is its first four bytes. The raw form has blanks and
  // wouldn't match here.
  EXPECT_EQ(b.partial("x=a+b+"), "x=");
}

TEST(AIRequestError, Wording) {
  auto s = newAIScrubber("qk-secret-key");
  struct Case {
    std::optional<core::Error> err;
    std::string want;
  };
  // The wrapped errors must get the same wording as the bare ones. The plain error at the end is
  // the one whose own message is shown, and there the key is replaced.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {vault::ErrVaultLocked(), "请先解锁凭据保险箱"},
      {core::Wrap(vault::ErrVaultLocked(), "read key"), "请先解锁凭据保险箱"},
      {core::Wrap(storage::ErrNotFound(), "secret"), "找不到已保存的 API 密钥，请重新配置"},
      {core::Wrap(core::ErrDeadlineExceeded(), "list models"), "模型请求超时，请重试"},
      {core::Error("HTTP 401 Unauthorized: bad key qk-secret-key"),
       "模型请求失败：HTTP 401 Unauthorized: bad key [REDACTED:SECRET]"},
  };
  for (const auto& c : cases) EXPECT_EQ(aiRequestError(c.err, s), c.want);
  const std::string other = aiRequestError(core::Error("failed https://u:pw@h/x with qk-secret-key"), s);
  EXPECT_TRUE(other.starts_with("模型请求失败：")) << other;
  EXPECT_FALSE(holds(other, "qk-secret-key")) << other;
}

TEST(AIDisplay, MasksSecretsAndAddresses) {
  // An address is hidden in privacy mode alone, while the password below is hidden even with
  // privacy off.
  EXPECT_EQ(aiDisplayText("connect 10.20.30.40", false), "connect 10.20.30.40");
  EXPECT_NE(aiDisplayText("connect 10.20.30.40", true), "connect 10.20.30.40");
  EXPECT_TRUE(holds(aiDisplayText("export PASSWORD=hunter2", false), "[REDACTED:SECRET]"));
  // A host name isn't changed by address redaction, so it takes the fallback and becomes the bare
  // glyph.
  EXPECT_EQ(maskAIHost("db01.example.com"), std::string(kMaskGlyph));
  EXPECT_NE(maskAIHost("10.20.30.40"), "10.20.30.40");

  core::Connection conn;
  conn.Host = "db01";
  conn.Username = "alice";
  // "alice" is masked before the "@" and stays at the end of the line, where no "@" follows.
  // "db01" isn't an address, so it is replaced wherever it stands.
  EXPECT_EQ(maskAIContextText("alice@db01:~$ ls # alice", conn),
            std::string(kMaskGlyph) + "@" + std::string(kMaskGlyph) + ":~$ ls # alice");
  // An address host is left to the address masking.
  conn.Host = "10.20.30.40";
  EXPECT_EQ(maskAIContextText("ping 10.20.30.40", conn), "ping 10.20.30.40");
  // The brackets are stripped before the host is judged, so this counts as an address and is left
  // alone like the one above.
  conn.Host = "[fe80::1]";
  conn.Username.clear();
  EXPECT_EQ(maskAIContextText("x", conn), "x");
}

TEST(AIRisk, PresentationAndAck) {
  // The colours differ, so comparing fg shows which branch was taken.
  theme::Palette p;
  p.Vermilion = theme::RGB(0xff0000);
  p.Accent = theme::RGB(0x0000ff);
  p.Live = theme::RGB(0x00ff00);
  p.TextSecondary = theme::RGB(0x777777);
  safety::RiskAssessment r;
  // A risk without a level gets the neutral label and isn't taken for harmless.
  EXPECT_EQ(aiRiskPresentation(r, p).text, "待评估");
  r.Level = "L0";
  EXPECT_EQ(aiRiskPresentation(r, p).text, "L0 只读诊断");
  EXPECT_EQ(aiRiskPresentation(r, p).fg, p.Live);
  r.Level = "L1";
  EXPECT_FALSE(aiNeedsAck(r));
  EXPECT_EQ(aiRiskPresentation(r, p).text, "L1 变更操作");
  // The flag outranks the level: the risk is still L1 but is presented and confirmed as L2.
  r.RequireDoubleConfirm = true;
  EXPECT_TRUE(aiNeedsAck(r));
  EXPECT_EQ(aiRiskPresentation(r, p).text, "L2 高危命令");
  EXPECT_EQ(aiRiskPresentation(r, p).fg, p.Vermilion);
  // Clears the flag, so the level alone has to ask for confirmation now.
  r = {};
  r.Level = "L2";
  EXPECT_TRUE(aiNeedsAck(r));
}

TEST(AIItemKeys, RepeatedIdsCountOccurrences) {
  // The second and third "a" get the numbers 2 and 3, which gives equal ids different widget keys.
  // "b" starts its own count at 1.
  auto keys = aiItemKeys({"a", "b", "a", "a"});
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], (aiItemKey{"a", 1}));
  EXPECT_EQ(keys[2], (aiItemKey{"a", 2}));
  EXPECT_EQ(keys[3].Key("ai-msg-"), "ai-msg-a#3");
  EXPECT_EQ(keys[1].occurrence, 1);
}

TEST(AIPlumbing, PostAfterCloseIsDropped) {
  testsupport::TempDir dir("velmora-ai-post");
  testsupport::PostQueue posts;
  auto c = testsupport::NewTestController(dir, &posts);
  ASSERT_TRUE(c);
  int ran = 0;
  postAIUI(*c, [&] { ran++; });
  posts.Drain();
  EXPECT_EQ(ran, 1);
  // Queued before the close, run after it: dropped on the UI thread.
  postAIUI(*c, [&] { ran++; });
  c->Close();
  posts.Drain();
  // Posted after the close, so it is dropped before it reaches the queue. The job above was
  // dropped later, when the queue ran it.
  postAIUI(*c, [&] { ran++; });
  posts.Drain();
  EXPECT_EQ(ran, 1);
}

TEST(AIPlumbing, OpenClientReadsTheStoredKey) {
  testsupport::TempDir dir("velmora-ai-open");
  auto c = testsupport::NewTestController(dir);
  ASSERT_TRUE(c);
  const auto ctx = core::Context::Background();
  const std::string key = "sk-stored-key";
  // The returned id goes into the profile below; the key itself is reachable through the store and
  // the vault.
  auto id =
      c->Store->PutSecret(ctx, c->Vault.get(), "", core::SecretKind::AIAPIKey,
                          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  ASSERT_TRUE(id) << id.error().Message();
  provider::ProviderProfile prof;
  prof.ID = "p1";
  prof.Kind = "ollama";
  prof.BaseURL = "http://127.0.0.1:9";
  prof.Model = "m";
  prof.APIKeySecretID = *id;
  std::string seen;
  AIClientFactory factory = [&](const provider::ProviderProfile& p,
                                vault::SecretString k) -> core::Result<std::unique_ptr<provider::Client>> {
    // Read before k is moved into the client; afterwards it could no longer be relied on.
    seen = k.Reveal();
    return provider::NewClient(p, std::move(k));
  };
  auto opened = openAIClient(*c, ctx, factory, "", prof);
  ASSERT_FALSE(opened.err) << opened.err->Message();
  EXPECT_TRUE(opened.client);
  EXPECT_EQ(seen, key);
  // The raw key is the first spelling, so this shows that the scrubber was built from the key read
  // out of the vault.
  EXPECT_EQ(opened.scrubber.secrets.front(), key);
  // A typed key wins over the stored one.
  opened = openAIClient(*c, ctx, factory, "sk-typed", prof);
  EXPECT_EQ(seen, "sk-typed");
  // The stored key deleted: not found; the vault locked: locked.
  ASSERT_TRUE(c->Store->DeleteSecret(ctx, *id, core::SecretKind::AIAPIKey));
  // The profile still names the deleted secret. The read fails before the factory is called, so
  // seen keeps its old value and err is set.
  opened = openAIClient(*c, ctx, factory, "", prof);
  ASSERT_TRUE(opened.err);
  EXPECT_EQ(aiRequestError(opened.err, opened.scrubber), "找不到已保存的 API 密钥，请重新配置");
  c->Close();
}

TEST(AIWidgets, CheckBoxAndLabels) {
  testsupport::HeadlessUI ui;
  theme::Palette p;
  bool flag = true;
  bool enabled = false;
  // flag and enabled are captured by reference, so changing them in the test takes effect with the
  // next frame.
  auto draw = [&](Frame& f) {
    aiCheck(f, "ai-check", "附带终端", &flag, enabled, false, p, p.Accent, ImVec2(10, 10));
    renderAISessionLabel(f, "", true, p, ImVec2(10, 60), 300);
  };
  ui.Frame(draw);
  // Disabled: shown unchecked whatever the flag, and a click changes nothing.
  EXPECT_EQ(ui.registry.Find("ai-check")->Text, "unchecked");
  EXPECT_EQ(ui.registry.Find("ai-session-title")->Text, "当前会话");
  ui.Click("ai-check", draw);
  EXPECT_TRUE(flag);
  // The flag kept its value while disabled, so the box shows "checked" as soon as it is enabled
  // and drawn again.
  enabled = true;
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("ai-check")->Text, "checked");
  ui.Click("ai-check", draw);
  EXPECT_FALSE(flag);

  ui.Frame([&](Frame& f) { renderAISessionLabel(f, "", false, p, ImVec2(10, 60), 300); });
  EXPECT_EQ(ui.registry.Find("ai-session-title")->Text, "未连接会话");
  ui.Frame([&](Frame& f) { renderAIError(f, "GET https://u:hunter2@h/x failed", p, ImVec2(0, 0), 400); });
  // The password is replaced, while the user name and the rest of the URL stay readable.
  EXPECT_EQ(ui.registry.Find("ai-error")->Text, "GET https://u:[REDACTED]@h/x failed");
}

TEST(AIWidgets, ActionsAndDisclosure) {
  testsupport::HeadlessUI ui;
  theme::Palette p;
  bool open = false;
  int clicks = 0;
  auto draw = [&](Frame& f) {
    // aiDisclosure returns the new state and the caller has to keep it; without the assignment a
    // click would have no lasting effect.
    open = aiDisclosure(f, "ai-reasoning", "思考过程", open, p, ImVec2(10, 10));
    // clicked reports the click, not a lasting state, so one click over several frames counts
    // once.
    if (aiAction(f, "ai-run", "执行", &theme::IconPlay, kAIActionDanger, false, p, ImVec2(10, 60)).clicked) clicks++;
    aiAction(f, "ai-off", "复制", nullptr, kAIActionPlain, true, p, ImVec2(10, 110));
  };
  ui.Frame(draw);
  ui.Click("ai-reasoning", draw);
  EXPECT_TRUE(open);
  ui.Click("ai-run", draw);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(ui.registry.Find("ai-off")->Disabled);
  // A disabled action is also drawn faded, so its state shows on screen.
  EXPECT_FLOAT_EQ(ui.registry.Find("ai-off")->Opacity, 0.54f);
}

}  // namespace
}  // namespace workspace
