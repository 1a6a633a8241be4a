// What the copilot and the inline capsule share: the assistant's state (the
// usable profile, the client factory, the command waiting for confirmation),
// the session context a request carries, the display masking of AI texts,
// and the one gate through which a proposed command reaches a terminal:
// rated again, confirmed where its risk asks for it, recorded in the audit
// log before it is sent.
//
// Everything here runs on the UI thread except aiContextInput::resolve and
// localOSName.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ai/provider/provider.h"
#include "internal/ai/safety/redact.h"
#include "internal/ai/safety/risk.h"
#include "internal/audit/audit.h"
#include "internal/core/records.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

// ---- Commands and their acknowledgements ----

// What a high-risk acknowledgement was given for. An empty command: no stamp.
struct aiReviewStamp {
  std::string command;
  std::string sessionTitle;
  aiCommandTarget target;
  bool changed(std::string_view cmd, std::string_view title, const aiCommandTarget& t) const {
    return !command.empty() && (command != cmd || sessionTitle != title || !(target == t));
  }
};

// The acknowledgement a card holds when its run is asked for; the gate
// checks it against the command, the session and the target itself.
struct aiCardAck {
  bool ticked = false;
  aiReviewStamp review;
};

// A command waiting for the confirmation modal.
struct pendingAICommand {
  aiCommandTarget target;
  std::string cmd;
  safety::RiskAssessment risk;
};

// What a request reads of a tab's open file and its file errors.
struct aiEditorInfo {
  bool hasEditor = false;
  std::string filePath;
  std::shared_ptr<const std::string> buffer;  // an immutable copy of the text; none without a buffer
  bool saveError = false;
  std::string statusMsg;
  std::string sftpError;
};

// ---- The shared state ----

struct AssistantState {
  // Builds clients in place of provider::NewClient (tests).
  AIClientFactory clientFactory;
  // The usable profile (enabled, with a model), or none. Filled by the AI
  // settings feature; without it the desk state's active profile is used.
  std::function<std::optional<provider::ProviderProfile>()> activeProfile;
  // The read-only auto-run switch (tests set it; the AI settings hold the
  // stored one).
  bool AutoRunReadOnly = false;
  // The command waiting for the confirmation modal (at most one).
  std::optional<pendingAICommand> confirm;
  // ---- Entry points the root and the features fill ----
  // The open file and file errors of a tab; the buffer's text is copied only
  // `withText`.
  std::function<aiEditorInfo(const SessionTabPtr&, bool withText)> editorContext;
  // An assistant command was recorded (the audit view refreshes when shown).
  std::function<void()> auditAppended;
  // Opens the settings dialog on its AI page.
  std::function<void()> openSettings;
  // A command reached its terminal (the copilot marks the cards that
  // proposed it).
  std::function<void(const std::string& cmd)> commandSent;
  // The local system's name for the session context ("Debian GNU/Linux 12
  // (bookworm)"); read once.
  std::string localOS;
};

// The Controller's assistant state, made on first use (UI thread).
AssistantState& assistantState(Controller& c);

// The read-only auto-run switch: the AI settings' value (or the assistant
// state's own, which tests set).
bool autoRunReadOnly(Controller& c);

// The usable AI profile (enabled, with a model), or none.
std::optional<provider::ProviderProfile> usableAIProfile(Controller& c);

// A text as the AI views show it: with the privacy mask on, the session
// hosts and users and the model service's host hidden; secrets always.
std::string aiDisplay(Controller& c, std::string_view text);

// The local system's display name from os-release ("Linux" without one).
std::string localOSName();

// ---- The session context of a request ----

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

aiContextInput captureAIContext(Controller& c, bool attachTerminal, bool attachFile, bool attachError);

// ---- The command gate ----

// The active tab when it is in the main window, connected, with a live
// primary terminal; otherwise empty.
aiCommandTarget aiTarget(Controller& c);
// The display title of the active tab as the AI views show it; empty on the hub.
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

}  // namespace workspace
