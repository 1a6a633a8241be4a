// Session import: other SSH clients' saved sessions (FinalShell and Termius
// JSON, Xshell session files, PuTTY registry exports, Termius CSV, OpenSSH
// client configuration) read into candidate hosts. The driver takes one file
// or walks a folder within fixed limits, recognises each file's format and
// de-duplicates the sessions of the whole scan. Nothing here touches the
// store, the vault or a key file: passwords and inline private keys found in
// the files are never taken over, each becomes a warning.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/importer/jsonvalue.h"

namespace importer {

// The format of an import source: exactly one of the seven words below.
using ImportSourceKind = std::string;
inline constexpr std::string_view KindAuto = "auto";
inline constexpr std::string_view KindXshell = "xshell";
inline constexpr std::string_view KindPuTTYReg = "putty_reg";
inline constexpr std::string_view KindFinalShell = "finalshell";
inline constexpr std::string_view KindTermiusJSON = "termius_json";
inline constexpr std::string_view KindTermiusCSV = "termius_csv";
inline constexpr std::string_view KindSSHConfig = "ssh_config";

// One session read from another client's files; in memory only.
struct ImportedSession {
  ImportSourceKind Source;  // the reader's own kind, never "auto"
  std::string SourceFile;   // the path the driver handed to the reader
  std::string Name;
  std::string GroupName;
  std::string Host;       // never empty in a returned session
  std::int64_t Port = 0;  // 1..65535, 0 when the source gave none
  std::string Username;
  core::AuthMethod AuthType;
  std::string IdentityFile;  // a key file path as written in the source, never key material
  // Where IdentityFile points once resolved (home directory, the source
  // file's folder), for the user to see before any key is read; empty when
  // the session names no identity file.
  std::string IdentityPath;
  std::optional<std::vector<std::string>> JumpChain;
  std::optional<std::vector<std::string>> Tags;
  std::string InitialDir;
  std::int64_t KeepAliveSec = 0;
  std::string Notes;
  // What the reader could not carry over for this session (English texts,
  // each beginning with a path); also in the batch's warnings.
  std::vector<std::string> Warnings;

  // The session as a new saved host with the import defaults filled in.
  core::Connection ToConnection() const;

  bool operator==(const ImportedSession&) const = default;
};

// The result of one ImportSessionsFromPath call.
struct ImportBatchResult {
  std::vector<ImportedSession> Sessions;  // de-duplicated, in the order met
  std::vector<std::string> Warnings;      // English texts, each beginning with a path
  std::int64_t FilesScanned = 0;
};

// A batch and, when the call failed, its error; what was gathered before a
// failure of a single file stays in `result`.
struct ImportOutcome {
  ImportBatchResult result;
  std::optional<core::Error> error;
};

// Reads one file, or every file of a folder tree (at most 2000 files, 8
// folder levels below the root, 16 MiB per file), as sessions of `kind`.
// Runs on a background task; shares nothing. Once `ctx` is done the read
// stops (between files, and within an OpenSSH configuration between hosts)
// and the outcome is the context's error with no sessions.
ImportOutcome ImportSessionsFromPath(const core::Context& ctx, std::string_view path, std::string_view kind);

// The resolved form of a session's identity file: "~/" or "~\" below the
// home directory, a relative path beside the source file, made absolute.
std::string ResolveImportIdentity(std::string_view identityFile, std::string_view sourceFile);

// --- The readers behind the driver, exposed for tests and fuzzing. ---

// What a reader returns: sessions, warnings, and the error that failed the
// file (sessions and warnings gathered before it stay).
struct ParsedFile {
  std::vector<ImportedSession> sessions;
  std::vector<std::string> warnings;
  std::optional<core::Error> error;
};
struct ParsedSession {
  ImportedSession session;
  std::vector<std::string> warnings;
  std::optional<core::Error> error;
};

// Reads a regular file of at most 16 MiB; `st` is the metadata the caller
// read for it.
core::Result<std::string> readImportFile(const std::string& path, const struct stat& st);
// `ctx` ends an OpenSSH configuration's evaluation early (the other formats
// are read whole).
ParsedFile parseImportFile(std::string_view bytes, std::string_view path, std::string_view kind,
                           const core::Context& ctx);

core::Result<std::int64_t> parseImportPort(std::string_view text, int base);
core::AuthMethod importAuth(std::string_view auth, std::string_view identityFile, bool hasPassword);
bool isImportSSH(std::string_view protocol);
std::string firstImportValue(std::initializer_list<std::string_view> values);
std::vector<std::string> splitImportList(std::string_view text);
std::vector<std::string> importStringList(const JsonValue* value);

// JSON exports (FinalShell, Termius).
struct ImportJSONDocument {
  std::vector<const JsonValue*> records;
  std::map<std::string, std::string> groups;  // group id -> name
  std::string hint;                           // "", "termius_json" or "finalshell"
};
core::Result<ImportJSONDocument> readImportJSON(const JsonValue& document);
std::string detectImportJSON(const ImportJSONDocument& doc, std::string_view path);
core::Result<std::int64_t> parseJSONImportPort(const JsonValue* value);
ParsedFile parseImportJSON(std::string_view bytes, std::string_view path, std::string_view kind);

// Text exports.
void visitImportSections(std::string_view text,
                         const std::function<void(std::string_view, const std::map<std::string, std::string>&)>& visit);
ParsedSession ParseXshellXSH(std::string_view bytes, std::string_view path);
ParsedSession parseXshellText(std::string_view text, std::string_view path);
ParsedFile ParsePuTTYReg(std::string_view bytes, std::string_view path);
ParsedFile parsePuTTYText(std::string_view text, std::string_view path);
ParsedFile ParseTermiusCSV(std::string_view bytes, std::string_view path);
ParsedFile parseImportedSSHConfig(std::string_view text, std::string_view path, const core::Context& ctx);

// The registry key under which PuTTY keeps its saved sessions, in lower case.
inline constexpr std::string_view PuTTYSessionsKey = "hkey_current_user\\software\\simontatham\\putty\\sessions";

// Shared warning texts.
inline constexpr std::string_view WarnNonSSH = "skipped non-SSH session";
inline constexpr std::string_view WarnNoHost = "skipped session with no host";
inline constexpr std::string_view WarnPassword = "saved password skipped; re-enter it in Velmora Vault";
inline constexpr std::string_view WarnEncryptedPassword =
    "encrypted password skipped; re-enter it in Velmora Vault or unlock the Vault to use an existing credential";
inline constexpr std::string_view WarnInlineKey = "inline private key skipped; import it into Velmora Vault separately";
inline constexpr std::string_view ErrInvalidPort = "invalid SSH port; expected 1–65535";
inline constexpr std::string_view WarnNUL = "skipped session with a NUL character in a name or value";

}  // namespace importer
