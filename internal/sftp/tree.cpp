// Directory trees in two phases (scan, then copy file by file) and conflict
// answers.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "internal/core/quote.h"
#include "internal/sftp/service.h"

namespace sftp {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxTreeDepth = 32;

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

TimePoint statTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string realOr(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

struct LocalWalker {
  TreeScan scan;
  std::set<std::string> way;

  core::Status walk(const std::string& dir, const std::string& rel, int depth) {
    if (depth > kMaxTreeDepth) {
      scan.skipped++;
      return core::Ok();
    }
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return core::Fail(LocalError("open", dir, errno));
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return core::Fail(LocalError("readdir", dir, err));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string full = (fs::path(dir) / name).string();
      const std::string relp = rel.empty() ? name : rel + "/" + name;
      if (endsWith(name, ".velmpart")) continue;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        struct stat ts {};
        if (::realpath(full.c_str(), buf) == nullptr || ::stat(buf, &ts) != 0) {
          scan.skipped++;
          continue;
        }
        std::string target = buf;
        if (!S_ISDIR(ts.st_mode)) {
          scan.nodes.push_back(
              {relp, target, false, static_cast<std::int64_t>(ts.st_size), statTime(ts), std::nullopt});
          scan.totalBytes += ts.st_size;
          scan.totalFiles++;
          continue;
        }
        if (way.contains(target)) {
          scan.skipped++;
          continue;
        }
        way.insert(target);
        scan.nodes.push_back({relp, full, true, 0, statTime(ts), std::nullopt});
        auto r = walk(target, relp, depth + 1);
        way.erase(target);
        if (!r) return r;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        std::string key = realOr(full);
        way.insert(key);
        scan.nodes.push_back({relp, full, true, 0, statTime(st), std::nullopt});
        auto r = walk(full, relp, depth + 1);
        way.erase(key);
        if (!r) return r;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      scan.nodes.push_back({relp, full, false, static_cast<std::int64_t>(st.st_size), statTime(st), std::nullopt});
      scan.totalBytes += st.st_size;
      scan.totalFiles++;
    }
    return core::Ok();
  }
};

}  // namespace

core::Result<TreeScan> scanLocalTree(const std::string& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return core::Fail(LocalError("abs", root, ec.value()));
  std::string a = abs.lexically_normal().string();
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  LocalWalker w;
  // Real paths are compared exactly: names on this system are case-sensitive.
  w.way.insert(realOr(a));
  if (auto st = w.walk(a, "", 0); !st) return core::Fail(st.error());
  return std::move(w.scan);
}

core::Result<TreeScan> Service::scanRemoteTree(const core::Context& ctx, const std::string& root) {
  TreeScan scan;
  std::set<std::string> way;
  auto keyOf = [&](const std::string& p) {
    auto r = s_->RealPath(ctx, p);
    if (!r || r->empty()) return p;
    return *r;
  };
  way.insert(keyOf(root));
  std::function<core::Status(const std::string&, const std::string&, int)> walk =
      [&](const std::string& dir, const std::string& rel, int depth) -> core::Status {
    if (depth > kMaxTreeDepth) {
      scan.skipped++;
      return core::Ok();
    }
    auto entries = s_->ReadDirAll(ctx, dir);
    if (!entries) return core::Fail(entries.error());
    for (const auto& e : *entries) {
      if (e.name == "." || e.name == ".." || endsWith(e.name, ".velmpart")) continue;
      if (!LocalEntryName(e.name)) return core::Fail("远端名称不适用于本机文件系统：" + core::Quote(e.name));
      const std::string full = JoinRemote(dir, e.name);
      const std::string relp = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.attrs.IsSymlink()) {
        auto rp = s_->RealPath(ctx, full);
        if (!rp || rp->empty()) {
          scan.skipped++;
          continue;
        }
        auto ta = s_->Stat(ctx, *rp);
        if (!ta) {
          scan.skipped++;
          continue;
        }
        if (!ta->IsDir()) {
          scan.nodes.push_back({relp, *rp, false, ta->Size(), ta->ModTime(), *ta});
          scan.totalBytes += ta->Size();
          scan.totalFiles++;
          continue;
        }
        if (way.contains(*rp)) {
          scan.skipped++;
          continue;
        }
        way.insert(*rp);
        scan.nodes.push_back({relp, *rp, true, 0, ta->ModTime(), std::nullopt});
        auto r = walk(*rp, relp, depth + 1);
        way.erase(*rp);
        if (!r) return r;
        continue;
      }
      if (e.attrs.IsDir()) {
        std::string key = keyOf(full);
        way.insert(key);
        scan.nodes.push_back({relp, full, true, 0, e.attrs.ModTime(), std::nullopt});
        auto r = walk(full, relp, depth + 1);
        way.erase(key);
        if (!r) return r;
        continue;
      }
      scan.nodes.push_back({relp, full, false, e.attrs.Size(), e.attrs.ModTime(), e.attrs});
      scan.totalBytes += e.attrs.Size();
      scan.totalFiles++;
    }
    return core::Ok();
  };
  if (auto st = walk(root, "", 0); !st) return core::Fail(st.error());
  return scan;
}

namespace {

// One direction of a tree copy: where a scanned node goes, how its folders
// are made, what already stands at a target, the free copy name, and the
// transfer of one file.
struct TreeDirection {
  std::function<std::string(const std::string& root, const std::string& rel)> target;
  std::function<core::Status(const std::string& dir)> mkdirAll;
  // The conflict prompt for a file already at `target`; nullopt when the
  // target is free (or a folder).
  std::function<std::optional<ConflictPrompt>(const ScannedNode& node, const std::string& target)> existing;
  std::function<core::Result<std::string>(const std::string& target)> freeName;
  // Copies one file. `beforeData` runs once the file's target is open and
  // before its first byte moves; its failure is the copy's.
  std::function<TransferResult(const core::Context& ctx, const ScannedNode& node, const std::string& to,
                               TransferOptions opts, const ProgressFunc& progress,
                               const std::function<core::Status()>& beforeData)>
      copy;
  // Set when a successful copy leaves its last step in flight: waits for
  // that step's outcome.
  std::function<core::Status(const core::Context& ctx)> settle;
};

// The shared second phase of both directions.
struct TreeCopier {
  const core::Context& ctx;
  const ConflictResolver& resolver;
  const TreeProgressFunc& progress;
  TreeProgress prog;
  std::optional<ConflictAction> remembered;

  void report() {
    if (progress) progress(prog);
  }

  // Counts `node` as done and reports it as the current file (a settled file
  // is reported by its own name even when the next one has started).
  void fileDone(const ScannedNode& node) {
    prog.DoneBytes += node.size;
    prog.DoneFiles++;
    if (!progress) return;
    TreeProgress p = prog;
    p.CurrentFile = node.relSlash;
    progress(p);
  }

  // The answer for one conflict; nullopt + error through `err`.
  core::Result<ConflictAction> answer(const ConflictPrompt& prompt) {
    if (remembered) return *remembered;
    if (!resolver) return kConflictOverwrite;
    auto a = resolver(ctx, prompt);
    if (!a) return core::Fail(a.error());
    if (a->ApplyToAll && a->Action != kConflictCancel) remembered = a->Action;
    return a->Action;
  }
};

// Copies the scanned nodes below `targetRoot` strictly one file after
// another, asking about conflicts and reporting progress.
//
// Where a copy leaves its last step in flight (an upload's move onto the
// target), that step rides with the next file's opening requests, and the
// file counts as done only once it is settled: right after the next file's
// target is open and before its first byte, before any question or skip,
// and whenever the tree stops. A failed last step stops the tree with that
// file's error, and the next file is dropped before any of its bytes moved.
TreeResult copyTree(const core::Context& ctx, const core::Result<TreeScan>& scan, const std::string& targetRoot,
                    TransferOptions opts, const ConflictResolver& resolver, const TreeProgressFunc& progress,
                    const TreeDirection& dir) {
  TreeResult res;
  if (!scan) {
    res.Status = core::Fail(scan.error());
    return res;
  }
  TreeCopier c{ctx, resolver, progress, {}, std::nullopt};
  c.prog.TotalBytes = scan->totalBytes;
  c.prog.TotalFiles = scan->totalFiles;
  c.prog.SkippedSymlinks = scan->skipped;
  c.report();

  const ScannedNode* unsettled = nullptr;  // copied, its last step in flight
  auto settle = [&]() -> core::Status {
    if (unsettled == nullptr) return core::Ok();
    const ScannedNode* node = std::exchange(unsettled, nullptr);
    if (auto st = dir.settle(ctx); !st) {
      c.prog.CurrentFile = node->relSlash;
      return st;
    }
    c.fileDone(*node);
    return core::Ok();
  };
  auto done = [&](core::Status st) {
    // The earlier file's failure comes first, unless the context ended.
    if (auto s = settle(); !s && (st || !ctx.Done())) st = s;
    res.Progress = c.prog;
    res.Status = std::move(st);
    return res;
  };
  if (auto st = dir.mkdirAll(targetRoot); !st) return done(st);
  // The folders first, in scan order (a parent before its children); then
  // the files.
  std::vector<const ScannedNode*> files;
  for (const auto& node : scan->nodes) {
    if (ctx.Done()) return done(core::Fail(ctx.Err()));
    if (!node.isDir) {
      files.push_back(&node);
      continue;
    }
    if (auto st = dir.mkdirAll(dir.target(targetRoot, node.relSlash)); !st) return done(st);
  }
  for (const ScannedNode* node : files) {
    if (ctx.Done()) return done(core::Fail(ctx.Err()));
    std::string target = dir.target(targetRoot, node->relSlash);
    c.prog.CurrentFile = node->relSlash;
    bool resume = opts.Resume;
    if (std::optional<ConflictPrompt> p = dir.existing(*node, target)) {
      // No question about this file while an earlier one may still fail.
      if (auto st = settle(); !st) return done(st);
      auto a = c.answer(*p);
      if (!a) return done(core::Fail(a.error()));
      if (*a == kConflictSkip) {
        c.fileDone(*node);
        continue;
      }
      if (*a == kConflictRename) {
        auto free = dir.freeName(target);
        if (!free) return done(core::Fail(free.error()));
        target = *free;
      } else if (*a == kConflictResume) {
        resume = true;
      } else if (*a == kConflictCancel) {
        return done(core::Fail(core::ErrCanceled()));
      }
    }
    auto r = dir.copy(
        ctx, *node, target, TransferOptions{resume, opts.KeepPartOnCancel},
        [&](std::int64_t d, std::int64_t) {
          if (!progress) return;
          TreeProgress p = c.prog;
          p.DoneBytes += d;
          progress(p);
        },
        settle);
    if (r.Resumed) c.prog.ResumedAny = true;
    if (!r) return done(r.Status);
    if (dir.settle) {
      unsettled = node;
      continue;
    }
    c.fileDone(*node);
  }
  return done(core::Ok());
}

}  // namespace

TreeResult Service::UploadTree(const core::Context& ctx, const std::string& localRoot, const std::string& remoteRoot,
                               TransferOptions opts, const ConflictResolver& resolver,
                               const TreeProgressFunc& progress) {
  TreeDirection up;
  up.target = [](const std::string& root, const std::string& rel) { return JoinRemote(root, rel); };
  // What stands at the targets is read one folder at a time (one listing
  // per folder instead of a STAT per file); links are followed with a STAT.
  std::map<std::string, std::map<std::string, FileAttrs>> listed;
  up.existing = [this, &ctx, &listed](const ScannedNode& node,
                                      const std::string& target) -> std::optional<ConflictPrompt> {
    const std::string parent = RemoteParent(target);
    auto it = listed.find(parent);
    if (it == listed.end()) {
      std::map<std::string, FileAttrs> names;
      if (auto entries = s_->ReadDirAll(ctx, parent)) {
        for (auto& e : *entries) names.emplace(std::move(e.name), e.attrs);
      }
      it = listed.emplace(parent, std::move(names)).first;
    }
    auto e = it->second.find(target.substr(target.rfind('/') + 1));
    if (e == it->second.end()) return std::nullopt;
    std::optional<FileAttrs> ta = e->second;
    if (ta->IsSymlink()) {
      auto st = s_->Stat(ctx, target);
      if (!st) return std::nullopt;
      ta = *st;
    }
    if (ta->IsDir()) return std::nullopt;
    return ConflictPrompt{TransferDirection::Upload,
                          node.relSlash,
                          node.fullPath,
                          target,
                          node.size,
                          ta->Size(),
                          node.modTime,
                          ta->ModTime()};
  };
  up.freeName = [this, &ctx](const std::string& target) { return NextAvailableRemotePath(ctx, target); };
  // A folder comes after its parent in the scan, so one MKDIR mostly makes
  // it; a folder made here is known to be empty. Otherwise it stands
  // already, or its parents are missing (the root).
  up.mkdirAll = [this, &ctx, &listed](const std::string& d) -> core::Status {
    if (s_->Mkdir(ctx, d, FileAttrs{})) {
      listed[CleanRemotePath(d)];
      return core::Ok();
    }
    return MkdirAllRemote(ctx, d);
  };
  // The folders are made by the tree, each once. A file's move onto its
  // target goes out behind its last bytes and its reply is read while the
  // next file opens.
  std::shared_ptr<Call> replacing;
  up.copy = [this, &replacing](const core::Context& c, const ScannedNode& node, const std::string& to,
                               TransferOptions o, const ProgressFunc& p,
                               const std::function<core::Status()>& beforeData) {
    const UploadChain chain{beforeData, &replacing};
    return uploadFile(c, node.fullPath, to, o, p, false, &chain);
  };
  up.settle = [&replacing](const core::Context& c) -> core::Status {
    auto call = std::exchange(replacing, nullptr);
    if (!call) return core::Ok();
    return awaitReplace(c, *call);
  };
  return copyTree(ctx, scanLocalTree(localRoot), remoteRoot, opts, resolver, progress, up);
}

TreeResult Service::DownloadTree(const core::Context& ctx, const std::string& remoteRoot, const std::string& localRoot,
                                 TransferOptions opts, const ConflictResolver& resolver,
                                 const TreeProgressFunc& progress) {
  TreeDirection down;
  down.target = [](const std::string& root, const std::string& rel) {
    return (fs::path(root) / fs::path(rel)).string();
  };
  down.mkdirAll = [](const std::string& d) { return mkdirAllLocal(d); };
  down.existing = [](const ScannedNode& node, const std::string& target) -> std::optional<ConflictPrompt> {
    struct stat ts {};
    if (::stat(target.c_str(), &ts) != 0 || S_ISDIR(ts.st_mode)) return std::nullopt;
    return ConflictPrompt{TransferDirection::Download,           node.relSlash, target,       node.fullPath,
                          static_cast<std::int64_t>(ts.st_size), node.size,     statTime(ts), node.modTime};
  };
  down.freeName = [](const std::string& target) { return NextAvailableLocalPath(target); };
  down.copy = [this](const core::Context& c, const ScannedNode& node, const std::string& to, TransferOptions o,
                     const ProgressFunc& p, const std::function<core::Status()>&) {
    return downloadFile(c, node.fullPath, to, o, p, node.attrs ? &*node.attrs : nullptr);
  };
  return copyTree(ctx, scanRemoteTree(ctx, remoteRoot), localRoot, opts, resolver, progress, down);
}

}  // namespace sftp
