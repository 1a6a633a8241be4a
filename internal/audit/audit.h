// The audit log: an append-only file of JSON lines ("mcp-audit.jsonl" in the
// data directory) recording every operation done on remote hosts on behalf of
// the command line, the MCP server and the assistant. Each record carries its
// sequence number, the hash of the previous record and its own SHA-256, so an
// edited, reordered, removed (other than from the end) or partly written
// record is detected. Several processes and threads may append and read at
// once; a lock on the file serialises them for each whole operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace audit {

// One record, members in file order.
struct Entry {
  std::uint64_t Seq = 0;
  std::string Timestamp;  // RFC 3339 UTC, fraction without trailing zeros, "Z"
  std::string Source;
  std::string Action;
  std::string SessionID;
  std::string Host;
  std::string Summary;                              // stored sanitised
  std::optional<std::vector<std::string>> EnvKeys;  // names only; absent = null
  std::int64_t StdinBytes = 0;
  std::int64_t ExitCode = 0;
  std::string Error;  // stored sanitised; empty on success
  std::string PrevHash;
  std::string Hash;  // left out of the line when empty

  bool operator==(const Entry&) const = default;
};

// The outcome of a chain check. `Count` records passed, counted from the
// first; when not valid, `BrokenAtSeq` and `Reason` name the first bad record
// ("truncated JSONL record", "invalid JSONL entry", "sequence discontinuity",
// "previous hash mismatch", "entry hash mismatch").
struct VerifyResult {
  bool Valid = false;
  std::int64_t Count = 0;
  std::uint64_t BrokenAtSeq = 0;
  std::string Reason;

  bool operator==(const VerifyResult&) const = default;
};

// A chain check together with an error of opening, locking or reading the
// file (the result is then not valid); a broken chain is not an error.
struct Verification {
  VerifyResult Result;
  std::optional<core::Error> Err;
};

// A verified query: the chain check, the matching verified records newest
// first, and an error of opening, locking or reading beside the partial
// result.
struct QueryResult {
  VerifyResult Result;
  std::vector<Entry> Entries;
  std::optional<core::Error> Err;
};

// The previous hash of the first record of every audit file.
inline constexpr std::string_view kGenesisHash = "e290580e2ae04fe7ad7ea731f1d942a3d80e67a2166f7a15d183ca1fa096fc70";

// Every error of Append caused by a broken chain ("audit entry %d: %s") wraps
// this sentinel.
const core::Error& ErrBrokenChain();

// The audit file is opened without following a link and without blocking on
// a FIFO; anything but a regular file owned by this user is refused with
// errors that wrap this sentinel.
const core::Error& ErrNotRegularFile();

// A wait for the audit file's lock that InterruptWaits ended.
const core::Error& ErrInterrupted();

// How long AppendOutcome still waits for the lock once InterruptWaits was
// called: anyone holding it lets go within one record's write or one read of
// the log.
inline constexpr std::chrono::seconds kOutcomeGrace{10};

// An AppendOutcome that did not get the lock within kOutcomeGrace of the
// signal; wraps ErrInterrupted.
const core::Error& ErrInterruptedOutcome();

// An append whose caller withdrew it under the lock (see Append).
const core::Error& ErrWithdrawn();

// Ends every wait for the audit file's lock in this process with
// ErrInterrupted, the waits in progress and every later one: from then on
// the lock is only taken when it is free at once (the subcommands call it
// on SIGINT and SIGTERM, so that the record of the interrupted operation is
// still written when nobody holds the log, and the process ends at once
// when someone does). ResumeWaits undoes it.
void InterruptWaits();
void ResumeWaits();

// The longest line of a record, its line feed included. Append refuses a
// record that would be longer (the free texts Summary and Error are cut
// first, see kMaxTextBytes); readers refuse a longer line as
// "oversized JSONL record" as soon as they have read this much of it, so a
// log without line breaks costs neither time nor memory.
inline constexpr std::size_t kMaxRecordLine = 1024 * 1024;
// Summary and Error keep at most this many bytes (cut at a character).
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;

// An append whose record would still be longer than kMaxRecordLine.
const core::Error& ErrRecordTooLarge();

class Logger {
 public:
  explicit Logger(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Appends one record. The caller fills Source, Action, SessionID, Host,
  // Summary, EnvKeys, StdinBytes, ExitCode and Error; Seq, Timestamp,
  // PrevHash and Hash are replaced. The file (created 0600 when missing) is
  // verified whole under the exclusive lock first: a broken chain refuses
  // the append. Returns the record as stored. A failed write or flush leaves
  // the file as it was. The process remembers the verified file by device,
  // inode, size and change time, so the next append to the same unchanged
  // file verifies nothing again; a file changed by anyone else is verified
  // whole.
  core::Result<Entry> Append(Entry e) const;
  // As Append; `stillWanted` is asked once the lock is held and the file
  // verified, right before the record is written: false writes nothing and
  // returns ErrWithdrawn. A record of something about to be done can so be
  // withdrawn when it can no longer be done, however long the lock took.
  core::Result<Entry> Append(Entry e, const std::function<bool()>& stillWanted) const;
  // As Append, for the record of something already done: after
  // InterruptWaits its wait for the lock goes on for up to kOutcomeGrace, so
  // a signal that comes after the operation ran does not cost its record
  // (a signal before it ran still ends the wait at once).
  core::Result<Entry> AppendOutcome(Entry e) const;

  // Whether an append could succeed now: the file opens for writing
  // (created 0600 when missing), its chain verifies, and `room` bytes past
  // its end are reserved for the next record. Callers check before they do
  // what they mean to record.
  core::Status CheckAppend(std::size_t room = kRecordRoom) const;

  // Room reserved for one record: the fixed members and a long error text.
  static constexpr std::size_t kRecordRoom = 16 * 1024;

 private:
  core::Result<Entry> append(Entry e, const std::function<bool()>& stillWanted,
                             std::chrono::milliseconds grace) const;
  std::string path_;
};

inline Logger NewLogger(std::string path) { return Logger(std::move(path)); }

// Checks the whole chain. A missing file is a valid, empty chain.
Verification VerifyChain(const std::string& path);

// The chain check plus the verified records whose Host and Source equal the
// filters (an empty filter matches any), newest first; with `limit` above 0
// only the `limit` most recent. Records after the first bad one are never
// returned.
QueryResult VerifyAndQuery(const std::string& path, std::string_view hostFilter, std::string_view sourceFilter,
                           std::int64_t limit);

// Drops what this process remembers of verified audit files, so the next
// append or check verifies each file whole (benchmarks of a cold start).
void ForgetVerifiedFiles();

// The hash form of `e` (its line without "hash") and its SHA-256 in
// lower-case hex.
std::string EntryHashForm(const Entry& e);
std::string EntryHash(const Entry& e);

// `sec`.`nsec` since the Unix epoch as the records write it, e.g.
// "2026-03-01T08:00:00.12Z" or "2026-03-01T08:00:00Z".
std::string FormatTimestamp(std::int64_t sec, std::int64_t nsec);

}  // namespace audit
