// The two ends of a transfer's copy loop: a local file, a byte block, and a
// remote file read or written through its pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/sftp/reader.h"
#include "internal/sftp/service.h"
#include "internal/sftp/writer.h"

namespace sftp {

struct FdReader : ByteReader {
  int fd;
  std::string path;
  FdReader(int f, std::string p) : fd(f), path(std::move(p)) {}
  core::Result<std::size_t> Read(std::span<char> buf) override;
};

struct FdWriter : ByteWriter {
  int fd;
  std::string path;
  FdWriter(int f, std::string p) : fd(f), path(std::move(p)) {}
  core::Result<std::size_t> Write(std::span<const char> data) override;
};

// The reply's bytes go to the file from where they landed.
struct RemoteReadEnd : ByteReader {
  RemoteReader& r;
  explicit RemoteReadEnd(RemoteReader& x) : r(x) {}
  core::Result<std::size_t> Read(std::span<char> buf) override { return r.Read(buf); }
  bool Lends() const override { return true; }
  core::Result<std::string_view> Lend() override { return r.Next(); }
};

// At the end of the data the file's mode and its CLOSE follow the last
// writes at once, so the server's replies to all of them come back together.
struct RemoteWriteEnd : ByteWriter {
  RemoteWriter& w;
  Session& s;
  const Handle& h;
  std::optional<std::uint32_t> finalMode;
  std::shared_ptr<Call> close;
  RemoteWriteEnd(RemoteWriter& x, Session& sess, const Handle& handle, std::optional<std::uint32_t> mode)
      : w(x), s(sess), h(handle), finalMode(mode) {}
  core::Result<std::size_t> Write(std::span<const char> data) override { return w.Write(data); }
  core::Status Finish() override;
};

struct BytesReader : ByteReader {
  std::string_view b;
  std::size_t pos = 0;
  explicit BytesReader(std::string_view x) : b(x) {}
  core::Result<std::size_t> Read(std::span<char> buf) override;
};

}  // namespace sftp
