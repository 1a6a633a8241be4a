// The assistant's shared layer: what every AI view and task of the desktop
// goes through, and the small widgets they draw with.
//
// Plumbing (any thread unless said otherwise):
// - postAIUI: the one way an AI background task reports to the UI thread;
//   dropped once the Controller is closed (checked before queueing and again
//   on the UI thread).
// - aiScrubber: keeps every spelling of one request's API key out of what is
//   shown, sent or logged (clean), also while a reply is still streaming
//   (partial, which hides a key that is only partly on screen).
// - openAIClient: reads a profile's key from the vault (wiped after use) and
//   opens a model client with the scrubber for that key.
// - aiRequestError: the Chinese wording of a failed model request.
// - aiDisplayText, maskAIHost, maskAIContextText: display masking of single
//   texts (secret markers always, addresses under the privacy mask).
//
// Widgets (UI thread, immediate mode, each call draws one frame's worth and
// returns what it took): risk presentation and badge, action button,
// disclosure row, prompt input, check box, code block, progress line, error
// box and alert line, session label, model badge, and the four settings
// widgets that the AI, MCP and sync settings pages share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/provider/provider.h"
#include "internal/ai/safety/risk.h"
#include "internal/ai/safety/skills.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/session.h"
#include "internal/vault/masking.h"

namespace widgets {
class Terminal;
}

namespace workspace {

class Controller;

// ---------------------------------------------------------------- plumbing

// Runs `fn` on the UI thread unless the Controller is (or gets) closed.
// Always queues, also when called on the UI thread.
void postAIUI(Controller& c, std::function<void()> fn);

// The API-key scrubber of one request.
struct aiScrubber {
  // The key's spellings: the key, its JSON string form (no quotes), its
  // URL-query form (blank as "+") and its URL-path form; empty without a key.
  std::vector<std::string> secrets;

  // SanitizeContext (no privacy mask) with the spellings as known secrets;
  // spellings shorter than 4 bytes, which that step leaves alone, become
  // "[REDACTED:SECRET]" as well.
  std::string clean(std::string_view text) const;
  // clean, then the longest proper prefix of any spelling with which the
  // text ends is cut off (a key still arriving in a stream).
  std::string partial(std::string_view text) const;
};
aiScrubber newAIScrubber(std::string_view key);

// Builds clients in place of provider::NewClient (tests, fakes).
using AIClientFactory = std::function<core::Result<std::unique_ptr<provider::Client>>(const provider::ProviderProfile&,
                                                                                      vault::SecretString key)>;

struct aiOpenedClient {
  std::unique_ptr<provider::Client> client;  // null on error
  aiScrubber scrubber;                       // for the key used (none when reading it failed)
  std::optional<core::Error> err;
};
// Opens the client of `profile`: with `key` when it is not empty, else with
// the profile's stored key read from the vault (the plaintext is wiped after
// use; `key` is wiped too). Any thread; the Controller's Store and Vault only.
aiOpenedClient openAIClient(Controller& c, const core::Context& ctx, const AIClientFactory& factory, std::string key,
                            const provider::ProviderProfile& profile);

// "" for no error; "请先解锁凭据保险箱" (vault locked), "找不到已保存的 API
// 密钥，请重新配置" (the stored key is gone), "模型请求超时，请重试" (deadline),
// else "模型请求失败：" and the error's text through the scrubber.
std::string aiRequestError(const std::optional<core::Error>& err, const aiScrubber& scrubber);

// Secrets always become their markers; with `privacy` addresses are masked too.
std::string aiDisplayText(std::string_view text, bool privacy);
// A host as the privacy mask shows it (a masked address, else "•••").
std::string maskAIHost(std::string_view host);
// The connection's host name and "user@" masked wherever they stand in `text`
// (addresses are left to aiDisplayText).
std::string maskAIContextText(std::string_view text, const core::Connection& conn);

// ------------------------------------------------------------ value records

// The tab and terminal a command is bound to; equal by identity.
struct aiCommandTarget {
  SessionTabPtr tab;
  std::shared_ptr<widgets::Terminal> term;
  bool empty() const { return !tab && !term; }
  bool operator==(const aiCommandTarget& o) const { return tab == o.tab && term == o.term; }
};

// The element identity of a listed item: its id and its occurrence among the
// items with that id (1 for the first).
struct aiItemKey {
  std::string id;
  int occurrence = 1;
  // "<prefix><id>#<occurrence>", the element key the views use.
  std::string Key(std::string_view prefix) const;
  bool operator==(const aiItemKey&) const = default;
};
// The keys of a list of ids, in order.
std::vector<aiItemKey> aiItemKeys(const std::vector<std::string>& ids);

// What every copilot view receives, rebuilt each frame. Absent handlers
// disable the controls bound to them.
struct AICopilotCallbacks {
  theme::Palette Palette;
  const provider::ProviderProfile* ActiveProfile = nullptr;  // display form; null without a usable one
  std::string SessionTitle;
  bool HasActiveSession = false;
  bool HasActiveEditor = false;
  bool HasTerminalError = false;
  bool AutoRunReadOnly = false;
  std::function<void(const std::string& text, bool attachTerminal, bool attachFile, bool attachLastError)> OnSend;
  std::function<void(const safety::OpsSkill&)> OnRunSkill;
  std::function<void()> OnStop;
  std::function<void()> OnClear;
  std::function<void(const std::string& command)> OnInsertCommand;
  std::function<void(const std::string& command, const safety::RiskAssessment&)> OnRunCommand;
  std::function<void(const std::string& command)> OnCopyCommand;
  std::function<void()> OnOpenSettings;
  std::function<void()> OnClose;
  std::function<std::string(std::string_view)> display;
  aiCommandTarget target;
  std::function<void()> openInline;
};
// `text` through the callbacks' display masker when there is one.
std::string aiViewText(const AICopilotCallbacks& cb, std::string_view text);

// --------------------------------------------------------- risk presentation

// The risk asks for the explicit acknowledgement: double confirmation, or L2.
bool aiNeedsAck(const safety::RiskAssessment& risk);

struct aiRiskStyle {
  std::string text;
  theme::Color bg, fg;
};
// "L2 高危命令" / "L1 变更操作" / "L0 只读诊断" / "待评估" with their colours.
aiRiskStyle aiRiskPresentation(const safety::RiskAssessment& risk, const theme::Palette& p);

// ------------------------------------------------------------------ widgets

// Button variants of aiAction.
inline constexpr int kAIActionPlain = 0, kAIActionPrimary = 1, kAIActionDanger = 2;

// The width aiAction takes for `label` (and an icon).
float aiActionWidth(Frame& f, std::string_view label, const theme::Icon* icon, int variant);
// An action button at `pos`. Text-only plain and primary buttons are the task
// dialogs' taskAction; with an icon or the danger variant it is the
// assistant's own button, `height` high (0: controlSize of 30).
ButtonResult aiAction(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon, int variant,
                      bool disabled, const theme::Palette& p, ImVec2 pos, float height = 0,
                      std::string_view tooltip = {});

// A disclosure row with a chevron; returns the open state after this frame's
// click. `height` (optional) gets the row height.
bool aiDisclosure(Frame& f, std::string_view key, std::string_view label, bool open, const theme::Palette& p,
                  ImVec2 pos, float* height = nullptr);

// How an input of the assistant behaves beyond its binding.
struct aiInputOptions {
  bool disabled = false;
  bool readOnly = false;
  bool password = false;
};
struct aiInputResult {
  bool changed = false;
  bool submitted = false;  // Enter pressed in it
  ImVec2 min, max;
};
// The composer's one-line prompt input, `width` wide, controlSize of 36 high.
aiInputResult aiPromptInput(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                            std::string* text, const theme::Palette& p, ImVec2 pos, float width,
                            aiInputOptions opts = {});

// A check box row. Shows the flag only while `enabled`; a click while
// enabled and not `disabled` flips `*flag`. Returns its size.
ImVec2 aiCheck(Frame& f, std::string_view key, std::string_view label, bool* flag, bool enabled, bool disabled,
               const theme::Palette& p, theme::Color tint, ImVec2 pos);

// The text in a code block, `width` wide; returns the height.
float renderAICodeBlock(Frame& f, std::string_view text, const theme::Palette& p, ImVec2 pos, float width);
// The risk badge; returns its size.
ImVec2 renderAIRiskBadge(Frame& f, const theme::Palette& p, const safety::RiskAssessment& risk, ImVec2 pos);
// A spinner and a text; returns the size.
ImVec2 renderAIProgress(Frame& f, std::string_view key, std::string_view text, const theme::Palette& p, ImVec2 pos);
// A red box holding an alert line of the text (after SanitizeLogText).
float renderAIError(Frame& f, std::string_view text, const theme::Palette& p, ImVec2 pos, float width);
// A warning icon and a red text; returns the height.
float renderAIAlertLine(Frame& f, std::string_view text, const theme::Palette& p, ImVec2 pos, float width);
// The session line: the title, "当前会话" for a session without one,
// "未连接会话" without a session. Returns the height.
float renderAISessionLabel(Frame& f, std::string_view title, bool hasSession, const theme::Palette& p, ImVec2 pos,
                           float width);
// The model badge of `profile`, or the "未配置模型" button that calls
// `onOpenSettings`. Returns the size.
ImVec2 renderAIModelBadge(Frame& f, const provider::ProviderProfile* profile,
                          const std::function<void()>& onOpenSettings, const theme::Palette& p, ImVec2 pos);
// The text of a model badge: the model, or the name when there is none.
std::string aiModelBadgeText(const provider::ProviderProfile& profile);

// ---- the settings pages' widgets (AI, MCP, sync) ----

// A section heading (13 px, weight 600); returns the height.
float aiMCPSettingsHeading(Frame& f, std::string_view text, const theme::Palette& p, ImVec2 pos);
// A rounded pill at most `maxWidth` wide; returns its size.
ImVec2 aiMCPSettingsPill(Frame& f, std::string_view text, theme::Color fg, theme::Color bg, ImVec2 pos, float maxWidth);
// A one-line input `width` wide, controlSize of 36 high; monospace in
// ContextMono at 12 px; masked: a password field.
aiInputResult aiMCPSettingsInput(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                                 std::string* text, bool monospace, const theme::Palette& p, bool masked, ImVec2 pos,
                                 float width, bool disabled = false);
// A full-width switch row (controlSize of 38); the caller tests the click.
ButtonResult aiMCPSettingsSwitch(Frame& f, std::string_view key, std::string_view label, bool checked, bool disabled,
                                 const theme::Palette& p, theme::Color labelColor, ImVec2 pos, float width);

}  // namespace workspace
