// The AI copilot ("AI 运维副驾"): the chat flow that streams a model's reply
// into a conversation, the command cards made from the reply's shell blocks,
// and the one gate through which a proposed command reaches a terminal:
// rated again, confirmed where its risk asks for it, recorded in the audit
// log before it is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/provider/provider.h"
#include "internal/ai/safety/redact.h"
#include "internal/ai/safety/risk.h"
#include "internal/ai/safety/skills.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/copilot/markdown.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

// ---- Commands and their targets ----

// What a high-risk acknowledgement was given for. An empty command: no stamp.
struct aiReviewStamp {
  std::string command;
  std::string sessionTitle;
  aiCommandTarget target;
  bool changed(std::string_view cmd, std::string_view title, const aiCommandTarget& t) const {
    return !command.empty() && (command != cmd || sessionTitle != title || !(target == t));
  }
};

// One runnable command found in a reply.
struct AICommandCard {
  std::string ID;  // "shell-1", "shell-2", ... within the reply
  std::string Command;
  safety::RiskAssessment Risk;
  bool DangerAck = false;
  bool Executed = false;
  aiReviewStamp review;
};

// The acknowledgement a card holds when its run is asked for; the gate
// checks it against the command, the session and the target itself.
struct aiCardAck {
  bool ticked = false;
  aiReviewStamp review;
};

// ---- The conversation ----

struct AIChatMessage {
  std::string ID;    // the stream id; "<stream id>-user" for the user's message
  std::string Role;  // "user" or "assistant"
  std::string Content;
  std::string Reasoning;
  bool ReasoningOpen = false;
  std::vector<AICommandCard> Commands;
  std::string ContextSummary;
  std::string ErrorText;
  bool Streaming = false;
};

// The conversation's scroll area: the offset and the largest offset of the
// last frame.
struct AIScrollState {
  float Offset = 0;
  float Max = 0;
};

// The copilot panel's state; whether it is shown is the Controller's
// AICopilotOpen.
struct AICopilotState {
  std::string Input;
  bool Streaming = false;
  bool AttachFile = false;
  bool AttachLastError = false;
  std::string ContextPreview;
  bool ShowSkills = false;
  std::vector<AIChatMessage> Messages;
  AIScrollState Scroll;
};

// A command waiting for the confirmation modal.
struct pendingAICommand {
  aiCommandTarget target;
  std::string cmd;
  safety::RiskAssessment risk;
};

// What the copilot reads of a tab's open file and its file errors.
struct aiEditorInfo {
  bool hasEditor = false;
  std::string filePath;
  std::shared_ptr<const std::string> buffer;  // an immutable copy of the text; none without a buffer
  bool saveError = false;
  std::string statusMsg;
  std::string sftpError;
};

// The copilot's own state (`copilotState(c)`).
struct CopilotState {
  AICopilotState AICopilot;
  // The running chat request: its id and cancel; empty when idle.
  std::string streamID;
  core::CancelFunc streamCancel;
  // Builds clients in place of provider::NewClient (tests).
  AIClientFactory clientFactory;
  // The usable profile (enabled, with a model), or none. Filled by the AI
  // settings feature; without it the desk state's active profile is used.
  std::function<std::optional<provider::ProviderProfile>()> activeProfile;
  // The time source of the stream's update throttle (tests inject one).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The pending confirmation (at most one).
  std::optional<pendingAICommand> confirm;
  // The read-only auto-run switch of the AI settings.
  bool AutoRunReadOnly = false;
  // The usable profile in display form, rebuilt with the view callbacks.
  std::optional<provider::ProviderProfile> viewProfile;
  // The panel was open in the last frame (the closing step runs once).
  bool shownOpen = false;
  // ---- Entry points the root fills ----
  // The open file and file errors of a tab; the buffer's text is copied only
  // `withText`.
  std::function<aiEditorInfo(const SessionTabPtr&, bool withText)> editorContext;
  // An assistant command was recorded (the audit view refreshes when shown).
  std::function<void()> auditAppended;
  // Opens the settings dialog on its AI page.
  std::function<void()> openSettings;
  // The local system's name for the session context ("Debian GNU/Linux 12
  // (bookworm)"); read once.
  std::string localOS;
};

// The Controller's copilot state, made on first use (UI thread).
CopilotState& copilotState(Controller& c);

// ---- Reply blocks and cards ----

// One card per distinct fenced command, in order of first occurrence.
std::vector<AICommandCard> ExtractShellCommands(std::string_view reply);

// The read-only auto-run switch: the AI settings' value (or the copilot's own,
// which tests set).
bool autoRunReadOnly(Controller& c);

// The usable AI profile (enabled, with a model), or none.
std::optional<provider::ProviderProfile> copilotProfile(Controller& c);

// ---- Display masking ----

// A text as the AI views show it: with the privacy mask on, the session
// hosts and users and the model service's host hidden; secrets always.
std::string aiDisplay(Controller& c, std::string_view text);

// ---- The chat flow ----

struct aiContextInput {
  safety::ContextSnapshot snapshot;
  core::Connection conn;
  std::shared_ptr<widgets::Terminal> term;
  std::shared_ptr<const std::string> editor;
  bool hasEditor = false;
  bool tail = false;

  std::string display(std::string_view text) const;
  // Completes the snapshot off the UI thread (terminal text, file snippet,
  // masking).
  aiContextInput resolve() const;
};

// A reply (and its reasoning) is kept to this many bytes, which the
// conversation draws within a frame; a longer one ends the request there and
// the message says that the rest was cut.
inline constexpr std::size_t kAIReplyCapBytes = 64 * 1024;
inline constexpr const char* kAIReplyCutNotice = "回复超过 64 KiB，其余部分已截断";

aiContextInput captureAIContext(Controller& c, bool attachTerminal, bool attachFile, bool attachError);
void SendAIChatAsync(Controller& c, std::string_view prompt, bool attachTerminal, bool attachFile, bool attachError);
void RunAISkill(Controller& c, const safety::OpsSkill& skill);
void stopAIChat(Controller& c);
void clearAIChat(Controller& c);

// ---- The command gate ----

// The active tab when it is in the main window, connected, with a live
// primary terminal; otherwise empty.
aiCommandTarget aiTarget(Controller& c);
// The display title of the active tab as the copilot shows it; empty on the hub.
std::string aiSessionTitle(Controller& c);
// No redaction marker, no bullet, no control character but line feed.
bool aiCommandIntact(std::string_view cmd);
bool aiCommandVisible(Controller& c, std::string_view cmd);
void InsertAICommand(Controller& c, std::string_view cmd);
// The run request of a card; `ack` is the card's acknowledgement as it stood
// when its run button was pressed.
void requestAICommand(Controller& c, const aiCommandTarget& target, std::string_view cmd,
                      const safety::RiskAssessment& risk, const aiCardAck& ack);
// The send: checked, recorded in the audit log, and only then written to the
// terminal. `ack` is checked against the command and the target.
void sendAICommand(Controller& c, const aiCommandTarget& target, std::string_view cmd, const aiCardAck& ack,
                   const safety::RiskAssessment& risk);
// The audit record of a send.
audit::Entry aiSendRecord(Controller& c, const SessionTab& tab, std::string_view cmd, std::string_view level);


// ---- Panel operations ----

void OpenAICopilot(Controller& c);
void closeAICopilot(Controller& c);
void ToggleAICopilot(Controller& c);

// The local system's display name from os-release ("Linux" without one).
std::string localOSName();

}  // namespace workspace
