/*
 * Drives the assistant's settings against a Controller whose database lives in a temporary
 * directory, and the settings page on a headless UI. The fixture fills the draft as the form would
 * and submits it through the page's callbacks; settle() then pumps posted results until the
 * background job is done. Assertions look at the shared settings state, the toasts, the stored
 * preference and the vault. Some refusals set their status text inside the call itself, so those
 * checks skip settle(). The tests go from the plain draft rules through loading, saving and
 * deleting to the rendered page.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "internal/storage/store.h"
#include "internal/ui/aisettings/ai_settings.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/vault/vault.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"
#include "tests/support/model_services.h"

namespace workspace {
namespace {

using provider::ProviderProfile;

bool holds(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Leaves the base URL, the limits and the secret id at their defaults, so a profile made here
// carries no key and shows how missing values are filled in.
ProviderProfile profileOf(std::string id, std::string name, std::string kind, std::string model) {
  ProviderProfile p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Kind = std::move(kind);
  p.Model = std::move(model);
  return p;
}

// A Controller with the assistant installed; the test is its UI thread.
struct Fixture {
  // With a stored config, two Controllers use the same directory in turn. The first writes the
  // preference and closes, so InstallAISettings on the second meets a value that was there before
  // it started, as after a restart. An empty storedConfig skips this step and leaves the
  // preference unset.
  explicit Fixture(const char* name, const std::string& storedConfig = "") : dir(name) {
    if (!storedConfig.empty()) {
      // Store the preference through a first Controller, then start afresh.
      auto first = testsupport::NewTestController(dir);
      EXPECT_TRUE(first->Store->SetPreference(core::Context::Background(), storage::PrefAIConfig, storedConfig));
      first->Close();
    }
    c = testsupport::NewTestController(dir, &posts);
    InstallAISettings(*c);
  }
  // Close runs before the members are destroyed, while the post queue and the directory that the
  // Controller uses still exist.
  ~Fixture() {
    if (c) c->Close();
  }
  // The reference points into the Controller's state, so a test may take it once and see later
  // results through it.
  AISettingsState& s() { return aiSettingsState(*c); }
  // Posted work waits in the queue until it is pumped, so the result of a save, fetch or test
  // doesn't reach the state before this call. With no job running, the condition holds at once.
  bool settle() {
    return testsupport::PumpUntil(posts, [&] { return !aiSettingsBusy(*c); });
  }
  // A failed read and an absent preference both give an empty string.
  std::string storedConfig() {
    auto t = c->Store->GetPreferenceText(core::Context::Background(), storage::PrefAIConfig);
    return t && t->has_value() ? **t : std::string();
  }
  // Counts in the store instead of following the profiles' ids, so a secret that no profile refers
  // to still shows up. Listing decrypts, so the vault must be unlocked.
  int aiSecrets() {
    auto all = c->Store->ListDecryptedSecrets(core::Context::Background(), c->Vault.get());
    EXPECT_TRUE(all);
    int n = 0;
    for (const auto& r : *all)
      if (r.Kind == core::SecretKind::AIAPIKey) n++;
    return n;
  }
  // The marker keeps a secret that can't be read apart from one that is present but empty.
  std::string secret(const std::string& id) {
    auto b = c->Store->GetSecret(core::Context::Background(), c->Vault.get(), id, core::SecretKind::AIAPIKey);
    return b ? std::string(b->view()) : std::string("<missing>");
  }
  bool toasted(std::string_view text) {
    for (const auto& t : c->Toasts)
      if (t.Text == text) return true;
    return false;
  }
  // Fills the editor as a user would.
  void draft(const std::string& name, const std::string& kind, const std::string& url, const std::string& model,
             const std::string& key) {
    // SelectedEditID, the token limit and the timeout stay as they are. A second draft() and
    // save() therefore update the profile open in the editor; call newAIProfileDraft first to add
    // another.
    auto& st = s();
    st.DraftName = name;
    st.DraftKind = kind;
    st.DraftBaseURL = url;
    st.DraftModel = model;
    st.DraftAPIKeyInput = key;
  }
  // Save, fetch and test share one submit function and the same callbacks that the page test hands
  // to the renderer. Save passes true for the flag, the other two false.
  void save() { submitAISettingsDraft(s(), true, aiSettingsCallbacks(*c).OnSave); }
  void fetch() { submitAISettingsDraft(s(), false, aiSettingsCallbacks(*c).OnFetchModels); }
  void test() { submitAISettingsDraft(s(), false, aiSettingsCallbacks(*c).OnTest); }

  // Members are destroyed in reverse order: the fixture lets go of the Controller first, then of
  // the queue whose address it was given, then of the directory with its database. Keep c last.
  testsupport::TempDir dir;
  testsupport::PostQueue posts;
  std::shared_ptr<Controller> c;
};

TEST(AISettingsRules, BaseURLAndDraftChecks) {
  // Both http and https pass, with or without a port or path, and so does an IPv6 host in
  // brackets.
  for (const char* ok : {"http://127.0.0.1:8000/v1", "https://api.example.com", "http://[::1]:11434"})
    EXPECT_TRUE(validAIBaseURL(ok)) << ok;
  // Besides a wrong or missing scheme and an empty host, a user part, a query and a fragment are
  // refused. A bare trailing "?" counts as a query even though nothing follows it.
  for (const char* bad : {"http://127.0.0.1:8000/v1?x=1", "http://127.0.0.1:8000/v1?", "http://127.0.0.1:8000/v1#f",
                          "http://user@127.0.0.1:8000/v1", "ftp://127.0.0.1/v1", "http:///v1", "", "127.0.0.1:8000"})
    EXPECT_FALSE(validAIBaseURL(bad)) << bad;

  AISettingsState s;
  // The profile has no URL and no limits, so the form gets defaults: the local Ollama address for
  // its kind, 4096 tokens and 90 seconds.
  LoadProfileForEdit(s, profileOf("", "n", "ollama", "m"));
  EXPECT_EQ(s.DraftBaseURL, "http://127.0.0.1:11434");
  EXPECT_EQ(s.DraftMaxTokens, "4096");
  EXPECT_EQ(s.DraftTimeoutSec, "90");
  // full is the second argument of buildDraftProfile: true demands the complete form, false lets
  // some fields stay blank.
  struct Case {
    std::string timeout;
    bool full;
    std::string err;  // empty: accepted
  };
  // A blank timeout passes when full is false, but text that is present must be valid either way,
  // as "abc" shows. 9223372037 is a positive whole number and still refused, so there is an upper
  // bound too. Blanks around a number are trimmed: " 30 " gives 30.
  for (const Case& tc : std::vector<Case>{{"0", true, "请输入有效的超时秒数（正整数）"},
                                          {"-5", true, "请输入有效的超时秒数（正整数）"},
                                          {"1.5", true, "请输入有效的超时秒数（正整数）"},
                                          {"abc", false, "请输入有效的超时秒数（正整数）"},
                                          {"", true, "请输入有效的超时秒数（正整数）"},
                                          {"", false, ""},
                                          {"9223372037", true, "请输入有效的超时秒数（正整数）"},
                                          {" 30 ", true, ""}}) {
    s.DraftTimeoutSec = tc.timeout;
    auto p = buildDraftProfile(s, tc.full);
    EXPECT_EQ(p ? std::string() : p.error().Message(), tc.err) << "timeout «" << tc.timeout << "»";
    // The one accepted row with a timeout is " 30 ", hence the fixed 30.
    if (p && !tc.timeout.empty()) {
      EXPECT_EQ(p->TimeoutSec, 30);
    }
  }
  // Puts back a valid timeout, so that the next error comes from the model. A model made of blanks
  // counts as missing.
  s.DraftTimeoutSec = "90";
  s.DraftModel = " ";
  EXPECT_EQ(buildDraftProfile(s, true).error().Message(), "请输入 Model 或从拉取结果中选择");
  EXPECT_TRUE(buildDraftProfile(s, false));  // a fetch needs no model
  // The kind is checked even when full is false, unlike the model, which is still blank here.
  s.DraftKind = "bogus";
  EXPECT_EQ(buildDraftProfile(s, false).error().Message(), "请选择协议类型");
}

TEST(AISettingsLoad, DefaultsWithoutAStoredConfig) {
  Fixture fx("velmora-ai-load-none");
  auto& s = fx.s();
  EXPECT_TRUE(s.Profiles.empty());
  EXPECT_EQ(s.ActiveProfileID, "");
  // With nothing stored, AutoRunReadOnly starts off while AttachTermByDef starts on.
  EXPECT_FALSE(s.AutoRunReadOnly);
  EXPECT_TRUE(s.AttachTermByDef);
  EXPECT_EQ(s.DraftKind, "openai_compatible");
  EXPECT_EQ(s.DraftBaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(s.DraftMaxTokens, "4096");
  EXPECT_EQ(s.DraftTimeoutSec, "90");
  EXPECT_FALSE(activeAIProfile(*fx.c).second);
}

TEST(AISettingsLoad, UnreadableConfigKeepsDefaultsAndTheStoredValue) {
  // max_tokens holds text where a number belongs. That one field makes the whole config
  // unreadable; profile "a" isn't loaded in part.
  const std::string bad = R"({"profiles":[{"id":"a","max_tokens":"many"}]})";
  Fixture fx("velmora-ai-load-bad", bad);
  EXPECT_TRUE(fx.s().Profiles.empty());
  EXPECT_TRUE(fx.toasted("读取 AI 设置失败"));
  // The load must not write its defaults back, or one bad field would cost the user the whole
  // stored config.
  EXPECT_EQ(fx.storedConfig(), bad);
}

TEST(AISettingsLoad, DropsRepeatedIdsAndChoosesAnEligibleDefault) {
  // "PROFILES" and "Auto_Run_Read_Only" are matched despite their case, and the unknown "extra"
  // does no harm. Of the five entries, the one without an id and the second "A" are dropped, which
  // leaves A, B and C. For a repeated id the first entry wins.
  const std::string cfg =
      R"({"PROFILES":[{"id":"A","name":"one","kind":"ollama","model":"m","enabled":true},)"
      R"({"id":"","name":"nameless","model":"m","enabled":true},)"
      R"({"id":"A","name":"again","model":"m","enabled":true},)"
      R"({"id":"B","name":"two","kind":"ollama","model":"m2","enabled":true},)"
      R"({"id":"C","name":"off","kind":"ollama","model":"m3","enabled":false}],)"
      R"("active_profile_id":"C","Auto_Run_Read_Only":true,"attach_term_by_default":false,"extra":1})";
  Fixture fx("velmora-ai-load-dedupe", cfg);
  auto& s = fx.s();
  ASSERT_EQ(s.Profiles.size(), 3u);
  EXPECT_EQ(s.Profiles[0].Name, "one");
  EXPECT_EQ(s.Profiles[1].ID, "B");
  // The disabled default gives way to the first eligible profile.
  EXPECT_EQ(s.ActiveProfileID, "A");
  // The editor opens on the default as corrected, not on the stored "C".
  EXPECT_EQ(s.SelectedEditID, "A");
  EXPECT_TRUE(s.AutoRunReadOnly);
  EXPECT_FALSE(s.AttachTermByDef);
  // The desk state has a flag of its own for attaching the terminal, and the load must set it as
  // well.
  EXPECT_FALSE(deskState(*fx.c).aiAttachTerminal);
  EXPECT_FALSE(fx.toasted("读取 AI 设置失败"));
}

TEST(AISettingsSave, KeyLivesOnlyInTheVaultAndTheProbeUsesIt) {
  testsupport::ModelServiceFake fake(testsupport::ModelProtocol::OpenAI);
  // The third name contains the key typed below, so two of these four names are left after the
  // fetch.
  fake.SetModelPages({{"gpt-a", "", "model-with-qk-typed-key-001", "gpt-b"}});
  Fixture fx("velmora-ai-save");
  const std::string key = "qk-typed-key-001";
  fx.draft("本地服务", "openai_compatible", fake.BaseURL(), "gpt-a", key);
  fx.save();
  EXPECT_EQ(fx.s().DraftAPIKeyInput, "");  // gone from the form at once
  ASSERT_TRUE(fx.settle());
  auto& s = fx.s();
  ASSERT_EQ(s.Profiles.size(), 1u) << s.StatusText;
  // A copy, not a reference: the later save replaces the profile in s.Profiles, and the old secret
  // id is needed afterwards to show that its secret is gone.
  const ProviderProfile saved = s.Profiles[0];
  // The draft had no id, so the save made one. The first profile saved also becomes the default.
  EXPECT_TRUE(saved.ID.starts_with("aip")) << saved.ID;
  EXPECT_TRUE(saved.Enabled);
  EXPECT_EQ(s.ActiveProfileID, saved.ID);
  EXPECT_TRUE(s.DraftHasKey);
  EXPECT_EQ(s.SelectedEditID, saved.ID);
  EXPECT_TRUE(fx.toasted("AI 配置已保存"));
  const std::string stored = fx.storedConfig();
  EXPECT_FALSE(holds(stored, key)) << stored;
  // The preference holds the id of the secret, which ties the profile to the vault entry without
  // spelling out the key.
  EXPECT_TRUE(holds(stored, "\"api_key_secret_id\":\"" + saved.APIKeySecretID + "\"")) << stored;
  EXPECT_EQ(fx.secret(saved.APIKeySecretID), key);
  for (const auto& t : fx.c->Toasts) EXPECT_FALSE(holds(t.Text, key));

  // The fetch reads the key from the vault; empty names and names holding
  // the key are dropped.
  fx.fetch();
  // Checked before settle(): the flag goes up in the call itself, while the result still has to
  // come through the queue.
  EXPECT_TRUE(s.BusyModels);
  ASSERT_TRUE(fx.settle());
  EXPECT_EQ(s.StatusText, "已拉取 2 个模型");
  EXPECT_FALSE(s.StatusIsError);
  EXPECT_EQ(s.DiscoveredModels, (std::vector<std::string>{"gpt-a", "gpt-b"}));
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  // The key field has been empty since the save, so the form can't be the source of this header.
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer " + key);

  fx.test();
  ASSERT_TRUE(fx.settle());
  EXPECT_EQ(s.StatusText, "连接成功");

  // The kind changes: the chips go, the URL stays as typed.
  s.DraftKind = "ollama";
  s.DiscoveredModels.clear();
  // Changing the endpoint without a new key is refused for a save and a test.
  fx.draft("本地服务", "openai_compatible", fake.BaseURL("localhost"), "gpt-a", "");
  // "localhost" reaches the same fake under another host name, which counts as a changed address.
  // The saved key belongs to the old address and none was typed, so the save is refused inside the
  // call.
  fx.save();
  EXPECT_EQ(s.StatusText, "地址或协议已更改，请输入新密钥，或先清除原密钥");
  fx.test();
  EXPECT_EQ(s.StatusText, "地址或协议已更改，请输入用于测试的密钥");
  // Neither refusal touched the preference; it is still the text from the first save.
  EXPECT_EQ(fx.storedConfig(), stored);
  // With a new key it proceeds, and the old secret goes.
  fx.draft("本地服务", "openai_compatible", fake.BaseURL("localhost"), "gpt-a", "qk-second-key-002");
  fx.save();
  ASSERT_TRUE(fx.settle());
  ASSERT_EQ(s.Profiles.size(), 1u);
  // The new key gets a new secret id instead of overwriting the old entry. One secret remains in
  // the end, so the swap leaves nothing behind.
  EXPECT_NE(s.Profiles[0].APIKeySecretID, saved.APIKeySecretID);
  EXPECT_EQ(fx.secret(saved.APIKeySecretID), "<missing>");
  EXPECT_EQ(fx.secret(s.Profiles[0].APIKeySecretID), "qk-second-key-002");
  EXPECT_EQ(fx.aiSecrets(), 1);

  // Clearing the key removes the secret with the preference write.
  ClearAIAPIKeyAsync(*fx.c, s.Profiles[0].ID);
  ASSERT_TRUE(fx.settle());
  EXPECT_FALSE(s.DraftHasKey);
  EXPECT_EQ(s.Profiles[0].APIKeySecretID, "");
  // The vault entry itself is gone, not just the profile's link to it.
  EXPECT_EQ(fx.aiSecrets(), 0);
}

TEST(AISettingsSave, RefusalsWipeTheTypedKey) {
  Fixture fx("velmora-ai-refuse");
  auto& s = fx.s();
  // Names are stored in the preference as plain text, so a name that contains the typed key would
  // put the key outside the vault. The save is refused and the key field emptied all the same.
  fx.draft("svc qk-in-name-123", "ollama", "http://127.0.0.1:11434", "m", "qk-in-name-123");
  fx.save();
  EXPECT_EQ(s.StatusText, "请将 API Key 单独填入密钥字段");
  EXPECT_EQ(s.DraftAPIKeyInput, "");
  EXPECT_TRUE(s.Profiles.empty());

  // Busy: nothing happens, but the typed key still leaves the form.
  s.BusyTest = true;
  s.DraftAPIKeyInput = "qk-while-busy";
  // Called directly, past the form's submit step, so the busy check inside the save function is
  // what answers. A running test blocks a save although the two have separate flags.
  SaveAIProfileAsync(*fx.c, profileOf("", "n", "ollama", "m"), "qk-while-busy");
  EXPECT_EQ(s.DraftAPIKeyInput, "");
  EXPECT_FALSE(s.BusySave);
  // The switches are saved under the same rule: while another job is busy, the call starts
  // nothing.
  SetAIAutoRunReadOnlyAsync(*fx.c, true);
  EXPECT_FALSE(s.BusySave);
  // No background job owns this flag, so the test clears it by hand. Left set, the next save would
  // be turned away as busy.
  s.BusyTest = false;

  // A locked vault refuses a save that carries a key, and stores nothing.
  fx.c->Vault->Lock();
  fx.draft("svc", "ollama", "http://127.0.0.1:11434", "m", "qk-locked-key");
  fx.save();
  ASSERT_TRUE(fx.settle());
  EXPECT_EQ(s.StatusText, "请先解锁凭据保险箱");
  EXPECT_TRUE(s.StatusIsError);
  EXPECT_TRUE(fx.toasted("请先解锁凭据保险箱"));
  EXPECT_TRUE(s.Profiles.empty());
  // Reading a preference needs no vault, so this check works while the vault is locked.
  EXPECT_EQ(fx.storedConfig(), "");
}

TEST(AISettingsSave, AFailedWriteLeavesNoOrphanSecret) {
  Fixture fx("velmora-ai-orphan");
  // A second connection makes every write of "ai_config" fail.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((fx.dir.path() / "data" / "velmora.db").c_str(), &db), SQLITE_OK);
  // Triggers are part of the database, so they also act on the Controller's connection and outlive
  // this one. Both are needed because a preference may be written by an insert or by an update.
  // RAISE(ABORT) makes the writing statement fail; other preference keys pass.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_ai_insert BEFORE INSERT ON preferences WHEN NEW.key = 'ai_config' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER refuse_ai_update BEFORE UPDATE ON preferences WHEN NEW.key = 'ai_config' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  fx.draft("svc", "ollama", "http://127.0.0.1:11434", "m", "qk-orphan-key");
  fx.save();
  ASSERT_TRUE(fx.settle());
  auto& s = fx.s();
  // The user sees the general wording, not the trigger's "refused".
  EXPECT_EQ(s.StatusText, "保存 AI 设置失败");
  EXPECT_TRUE(fx.toasted("保存 AI 设置失败"));
  EXPECT_TRUE(s.Profiles.empty());
  // The save carried a key, so a secret without a profile would show up in this count.
  EXPECT_EQ(fx.aiSecrets(), 0);
}

TEST(AISettingsSave, DefaultAndDelete) {
  Fixture fx("velmora-ai-default");
  auto& s = fx.s();
  fx.draft("one", "ollama", "http://127.0.0.1:11434", "m1", "");
  fx.save();
  ASSERT_TRUE(fx.settle());
  // Without this the second save would change "one", which is still open in the editor, instead of
  // adding a profile.
  newAIProfileDraft(*fx.c);
  fx.draft("two", "ollama", "http://127.0.0.1:11435", "m2", "");
  fx.save();
  ASSERT_TRUE(fx.settle());
  ASSERT_EQ(s.Profiles.size(), 2u);
  const std::string a = s.Profiles[0].ID, b = s.Profiles[1].ID;
  // Saving a further profile doesn't move the default.
  EXPECT_EQ(s.ActiveProfileID, a);

  SetActiveAIProfileAsync(*fx.c, a);  // already the default: nothing
  EXPECT_FALSE(s.BusySave);
  // An id that matches no profile is refused inside the call, with a status text and no job to
  // wait for.
  SetActiveAIProfileAsync(*fx.c, "missing");
  EXPECT_EQ(s.StatusText, "请先保存可用的模型配置");
  SetActiveAIProfileAsync(*fx.c, b);
  ASSERT_TRUE(fx.settle());
  EXPECT_EQ(s.ActiveProfileID, b);
  EXPECT_TRUE(fx.toasted("默认模型已更新"));

  // Deleting the default profile in the editor: the default moves to the
  // first remaining one, which the editor loads.
  ASSERT_EQ(s.SelectedEditID, b);
  DeleteAIProfileAsync(*fx.c, b);
  ASSERT_TRUE(fx.settle());
  ASSERT_EQ(s.Profiles.size(), 1u);
  EXPECT_EQ(s.ActiveProfileID, a);
  EXPECT_EQ(s.SelectedEditID, a);
  EXPECT_EQ(s.DraftName, "one");
  EXPECT_TRUE(fx.toasted("AI 配置已删除"));

  // The switches change once saved.
  SetAIAutoRunReadOnlyAsync(*fx.c, true);
  ASSERT_TRUE(fx.settle());
  EXPECT_TRUE(s.AutoRunReadOnly);
  EXPECT_TRUE(holds(fx.storedConfig(), "\"auto_run_read_only\":true"));
  DeleteAIProfileAsync(*fx.c, a);
  ASSERT_TRUE(fx.settle());
  EXPECT_TRUE(s.Profiles.empty());
  EXPECT_EQ(s.SelectedEditID, "");
  // With no profile left, the editor goes back to a new draft with the default kind.
  EXPECT_EQ(s.DraftKind, "openai_compatible");
}

TEST(AISettingsPage, SectionsAndStatusLine) {
  Fixture fx("velmora-ai-page");
  auto& s = fx.s();
  testsupport::HeadlessUI ui(1000, 1400);
  theme::Palette p = fx.c->workspacePalette(true);
  // The lambda reads s anew in every frame, so a change made to the state between frames shows in
  // the next one.
  auto draw = [&](Frame& f) { RenderAISettingsPage(f, s, p, aiSettingsCallbacks(*fx.c), ImVec2(10, 10), 560); };
  // The registry is filled by drawing, so one frame must run before the first lookup. With no
  // saved profile there is nothing to delete and no button for a new one.
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("ai-new-profile"), nullptr);
  EXPECT_EQ(ui.registry.Find("ai-delete"), nullptr);
  ASSERT_NE(ui.registry.Find("ai-save"), nullptr);
  ASSERT_NE(ui.registry.Find("ai-auto-l0"), nullptr);

  // A status text that holds the typed key shows "[REDACTED]" instead.
  s.DraftAPIKeyInput = "qk-shown-nowhere";
  s.StatusText = "模型请求失败：bad key qk-shown-nowhere";
  s.StatusIsError = true;
  ui.Frame(draw);
  ASSERT_NE(ui.registry.Find("ai-status"), nullptr);
  EXPECT_EQ(ui.registry.Find("ai-status")->Text, "模型请求失败：bad key [REDACTED]");

  // The Ollama preset: not saved yet, so it opens as a new draft under its id.
  s.DraftAPIKeyInput.clear();
  ASSERT_TRUE(ui.Click("ai-preset-5", draw));
  EXPECT_EQ(s.SelectedEditID, "ollama");
  EXPECT_EQ(s.DraftModel, "qwen3:8b");
  ASSERT_TRUE(ui.Click("ai-save", draw));
  ASSERT_TRUE(fx.settle());
  ASSERT_EQ(s.Profiles.size(), 1u);
  // The profile keeps the preset's id instead of getting a generated one. That is how the preset
  // finds its saved profile later.
  EXPECT_EQ(s.Profiles[0].ID, "ollama");
  ui.Frame(draw);
  // The default's row offers no "设为默认"; the editor's is disabled.
  EXPECT_NE(ui.registry.Find("ai-profile-ollama-edit"), nullptr);
  EXPECT_EQ(ui.registry.Find("ai-profile-ollama-default"), nullptr);
  EXPECT_TRUE(ui.registry.Find("ai-set-default")->Disabled);
  EXPECT_NE(ui.registry.Find("ai-new-profile"), nullptr);
  // A saved preset opens the saved profile, not the preset's defaults.
  s.DraftModel = "changed";
  // Leaves the saved profile for an empty draft, so the click below has to load it again.
  newAIProfileDraft(*fx.c);
  ui.Frame(draw);
  ASSERT_TRUE(ui.Click("ai-preset-5", draw));
  EXPECT_EQ(s.DraftModel, "qwen3:8b");
  ui.Frame(draw);
  EXPECT_TRUE(holds(ui.registry.Find("ai-preset-5")->Text, "(selected)"));

  // A chip whose display form is masked stores the real model name.
  fx.c->PrivacyMask = true;
  s.DraftBaseURL = "http://10.1.2.3:11434";
  // Set by hand in place of a fetch. The name contains an address, which is what privacy masking
  // alters on screen.
  s.DiscoveredModels = {"m-10.1.2.3"};
  ui.Frame(draw);
  ASSERT_NE(ui.registry.Find("ai-model-chip-0"), nullptr);
  // The mask applies to the label alone. If the masked text went into the draft, the service would
  // be asked for a model it doesn't have.
  EXPECT_NE(ui.registry.Find("ai-model-chip-0")->Text, "m-10.1.2.3");
  ASSERT_TRUE(ui.Click("ai-model-chip-0", draw));
  EXPECT_EQ(s.DraftModel, "m-10.1.2.3");

  // Clearing the typed key gives the key input a new identity.
  const auto edit = s.apiKeyEdit;
  // apiKeyEdit is part of the widget's id and goes up by one here, so 3 would turn "ai-api-key-3"
  // into "ai-api-key-4". ImGui keeps the text of an active input by id, and under a new id the old
  // text can't come back.
  clearDraftAPIKey(s);
  ui.Frame(draw);
  EXPECT_NE(ui.registry.Find("ai-api-key-" + std::to_string(edit + 1)), nullptr);
}

}  // namespace
}  // namespace workspace
