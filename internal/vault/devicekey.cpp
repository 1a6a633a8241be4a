#include "internal/vault/devicekey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "internal/core/atomicfile.h"
#include "internal/platform/dataprotect.h"
#include "internal/vault/crypto.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

constexpr std::size_t kKEKSize = 32;

const core::Error& ErrFileExists() {
  static const core::Error e("file exists");
  return e;
}

core::Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text(op);
  text.append(" ").append(path.string()).append(": ").append(std::strerror(err));
  if (err == ENOENT) return core::WrapText(ErrDeviceKeyMissing(), std::move(text));
  if (err == EEXIST) return core::WrapText(ErrFileExists(), std::move(text));
  return core::Error(std::move(text));
}

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The word a shell reads back as `path`, for the chmod hint.
std::string shellWord(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
    if (!ok) plain = false;
  }
  if (plain) return path;
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Refuses, as ssh refuses an unprotected private key, a key file that the
// group or other users can reach, and a data directory where they could
// replace it: the message names the path and the chmod that fixes it.
core::Status RequireKeyFileMode(const std::filesystem::path& path, mode_t mode) {
  if ((mode & 077) == 0) return core::Ok();
  const std::string p = path.string();
  return core::Fail("设备密钥文件 " + p + " 的权限为 " + octal(mode) +
                    "，组或其他用户可以访问，已拒绝使用；请执行 chmod 600 " + shellWord(p) + " 后重试");
}

core::Status CheckDataDir(const std::filesystem::path& data_dir) {
  struct stat st {};
  const std::filesystem::path dir = data_dir.empty() ? std::filesystem::path(".") : data_dir;
  if (::stat(dir.c_str(), &st) != 0) {
    // A missing directory is left to the caller (reading the key then
    // reports the missing file).
    if (errno == ENOENT) return core::Ok();
    return core::Fail(SysError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::Fail(SysError("open", dir, ENOTDIR));
  if ((st.st_mode & 022) == 0) return core::Ok();
  const std::string p = dir.string();
  return core::Fail("数据目录 " + p + " 的权限为 " + octal(st.st_mode) +
                    "，组或其他用户可以在其中写入，已拒绝使用其中的设备密钥；请执行 chmod 700 " + shellWord(p) +
                    " 后重试");
}

core::Result<core::SecretBytes> ReadWholeFile(const std::filesystem::path& path) {
  // The key file itself is never a link, and only its owner may read it.
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return core::Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail("设备密钥文件 " + path.string() + " 不是普通文件");
  if (auto ok = RequireKeyFileMode(path, st.st_mode); !ok) return core::Fail(ok.error());
  core::SecretBytes out;
  std::uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      core::Wipe(buf, sizeof buf);
      return core::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    // A key blob is small; anything huge is not one of ours.
    if (out.size() > (1u << 20)) {
      core::Wipe(buf, sizeof buf);
      return core::Fail("设备密钥损坏");
    }
  }
  core::Wipe(buf, sizeof buf);
  return out;
}

// mkdir -p where every directory made here gets mode 0700; existing ones are
// left as they are.
core::Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return core::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return core::Fail(SysError("mkdir", dir, ENOTDIR));
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st2 = MakeDirs(parent); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(SysError("mkdir", dir, errno));
  return core::Ok();
}

core::Result<core::SecretBytes> CheckedDeviceKEK(core::SecretBytes key) {
  if (key.size() != kKEKSize) {
    key.Reset();
    return core::Fail("设备密钥损坏");
  }
  return key;
}

}  // namespace

std::filesystem::path DeviceKEKPath(const std::filesystem::path& data_dir) { return data_dir / kDeviceKeyFile; }

bool IsFileExists(const core::Error& err) { return err.Is(ErrFileExists()); }

core::Result<core::SecretBytes> LoadDeviceKEK(const std::filesystem::path& data_dir) {
  if (auto st = CheckDataDir(data_dir); !st) return core::Fail(st.error());
  auto blob = ReadWholeFile(DeviceKEKPath(data_dir));
  if (!blob) return core::Fail(blob.error());
  auto key = platform::UnprotectData(blob->span());
  if (!key) return core::Fail(key.error());
  return CheckedDeviceKEK(std::move(*key));
}

core::Result<core::SecretBytes> LoadOrCreateDeviceKEK(const std::filesystem::path& data_dir) {
  auto loaded = LoadDeviceKEK(data_dir);
  if (loaded || !loaded.error().Is(ErrDeviceKeyMissing())) return loaded;

  if (auto st = MakeDirs(data_dir); !st) return core::Fail(st.error());
  if (auto st = CheckDataDir(data_dir); !st) return core::Fail(st.error());
  core::SecretBytes key(kKEKSize);
  if (auto st = FillRandom(key.mutable_span()); !st) return core::Fail(st.error());
  auto blob = platform::ProtectData(key.span());
  if (!blob) return core::Fail(blob.error());  // `key` wipes itself
  auto saved = SaveNewDeviceKEK(DeviceKEKPath(data_dir), blob->span());
  if (saved) return key;
  key.Reset();
  (void)platform::ForgetData(blob->span());  // our blob was never stored
  // Another process made the file in the meantime: use its key.
  if (IsFileExists(saved.error())) return LoadDeviceKEK(data_dir);
  return core::Fail(saved.error());
}

core::Status SaveNewDeviceKEK(const std::filesystem::path& path, std::span<const std::uint8_t> blob) {
  // The blob is written whole to a private temporary file first and only
  // then takes its name, which fails when the name exists: another process
  // never reads a key file that is still being written, and an existing file
  // is never replaced.
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  core::AtomicWriteOptions opts;
  opts.TempStem = path.filename().string() + ".new";
  opts.Replace = false;
  opts.MakeError = [&](std::string_view op, const std::string& at, int err) {
    if (op == "create") return SysError(op, dir, err);
    if (op == "chmod") return SysError(op, at, err);
    return SysError(op == "rename" ? "open" : op, path, err);
  };
  const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (auto written = core::WriteFileAtomic(path.string(), bytes, opts); !written) return core::Fail(written.error());
  return core::Ok();
}

core::Status RemoveDeviceKEK(const std::filesystem::path& data_dir) {
  const auto path = DeviceKEKPath(data_dir);
  // What the file refers to outside itself (a keyring item) goes with it.
  auto blob = ReadWholeFile(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail(SysError("remove", path, errno));
  if (blob) (void)platform::ForgetData(blob->span());
  return core::Ok();
}

}  // namespace vault
