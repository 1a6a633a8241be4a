// The session's error values and the errors of SFTP status codes.
#include "internal/sftp/client.h"

#include <string>

namespace sftp {

// Turns SFTP status codes into errors and back, and holds the session's own error values. Each
// value is a function-local static, built on first use and shared from then on, so callers compare
// against one object instead of matching texts. StatusError wraps such a value with a readable
// text, and StatusOf later asks an error which of them it carries, even through further wrapping.
const core::Error& ErrNotExist() {
  static const core::Error e("file does not exist");
  return e;
}
const core::Error& ErrPermission() {
  static const core::Error e("permission denied");
  return e;
}
const core::Error& ErrSessionClosed() {
  static const core::Error e("sftp: session closed");
  return e;
}
const core::Error& ErrAborted() {
  static const core::Error e("sftp: file handle closed");
  return e;
}

const core::Error& ErrNoReply() {
  static const core::Error e("sftp: 服务器未在限定时间内回应请求");
  return e;
}
const core::Error& ErrListingTooLarge() {
  // Built once from the limits, so the text follows when they change; the shift by 20 turns bytes
  // into whole MiB.
  static const core::Error e("sftp: 目录条目超过上限 (" + std::to_string(kMaxDirEntries) + " 条或 " +
                             std::to_string(kMaxDirNameBytes >> 20) + " MiB 文件名)");
  return e;
}

namespace {

const char* statusName(std::uint32_t code) {
  switch (code) {
    case FX_OK: return "SSH_FX_OK";
    case FX_EOF: return "SSH_FX_EOF";
    case FX_NO_SUCH_FILE: return "SSH_FX_NO_SUCH_FILE";
    case FX_PERMISSION_DENIED: return "SSH_FX_PERMISSION_DENIED";
    case FX_FAILURE: return "SSH_FX_FAILURE";
    case FX_BAD_MESSAGE: return "SSH_FX_BAD_MESSAGE";
    case FX_NO_CONNECTION: return "SSH_FX_NO_CONNECTION";
    case FX_CONNECTION_LOST: return "SSH_FX_CONNECTION_LOST";
    case FX_OP_UNSUPPORTED: return "SSH_FX_OP_UNSUPPORTED";
  }
  return "SSH_FX_UNKNOWN";
}

// Sentinels for the other status codes so StatusOf can tell them apart.
const core::Error& statusSentinel(std::uint32_t code) {
  static const core::Error eof("sftp: end of file");
  static const core::Error failure("sftp: failure");
  static const core::Error other("sftp: status");
  if (code == FX_EOF) return eof;
  if (code == FX_FAILURE) return failure;
  return other;
}

}  // namespace

core::Error StatusError(std::uint32_t code, const std::string& message) {
  // The server's own message is dropped for this code and the next, so users read the same words
  // from any server.
  if (code == FX_NO_SUCH_FILE) return core::WrapText(ErrNotExist(), ErrNotExist().Message());
  if (code == FX_PERMISSION_DENIED) return core::WrapText(ErrPermission(), ErrPermission().Message());
  // With FX_FAILURE and the message m the text is: sftp: "m" (SSH_FX_FAILURE). An empty message
  // leaves out the quoted part.
  std::string text = "sftp: ";
  if (!message.empty()) {
    text.append(1, '"').append(message).append("\" ");
  }
  text.append(1, '(').append(statusName(code)).append(1, ')');
  return core::WrapText(statusSentinel(code), text);
}

// Gives nothing for an error that carries no status, such as a local one.
std::optional<std::uint32_t> StatusOf(const core::Error& err) {
  if (err.Is(ErrNotExist())) return FX_NO_SUCH_FILE;
  if (err.Is(ErrPermission())) return FX_PERMISSION_DENIED;
  if (err.Is(statusSentinel(FX_EOF))) return FX_EOF;
  if (err.Is(statusSentinel(FX_FAILURE))) return FX_FAILURE;
  if (err.Is(statusSentinel(FX_BAD_MESSAGE))) return FX_BAD_MESSAGE;
  return std::nullopt;
}

}  // namespace sftp
