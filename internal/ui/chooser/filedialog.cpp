/*
 * Keeps the state of a file dialog over the local file system and turns clicks, typed paths and
 * filter changes into a listing, a selection and final paths. Folder changes all pass through
 * list, which replaces the folder and its entries together and only on success; Open adds the
 * clearing of the selection. Selected names and the save name are stored bare and joined to the
 * current folder only when paths are asked for, so they have meaning only next to that folder.
 * Failures are left as text in error_, which the next successful listing clears.
 */
#include "internal/ui/chooser/filedialog.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/platform/folders.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

FileDialog::FileDialog(FileChooserRequest req, const std::string& lastDir)
    : req_(std::move(req)), name_(req_.Save ? req_.SaveName : std::string()) {
  // Tries each start folder until one can be listed. A later success clears the error an earlier
  // candidate left behind.
  for (const std::string& start : {req_.StartDir, lastDir, platform::UserHomeDir(), std::string("/")}) {
    if (!start.empty() && list(start)) break;
  }
}

bool FileDialog::matches(const std::string& name) const {
  if (req_.Filters.empty() || filter_ < 0 || filter_ >= int(req_.Filters.size())) return true;
  const auto& exts = req_.Filters[std::size_t(filter_)].Extensions;
  if (exts.empty()) return true;
  const std::string n = lower(name);
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) {
    const std::string suffix = "." + lower(e);
    // The strict size test keeps a bare ".png" from matching the extension "png", while
    // "Photo.PNG" matches after lowering.
    return n.size() > suffix.size() && n.ends_with(suffix);
  });
}

core::Status FileDialog::list(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec).lexically_normal();
  if (!ec) {
    std::string s = p.string();
    // Drops the trailing slash, since parent_path of "/home/u/" is "/home/u" and Up would not
    // leave the folder. The size test keeps "/" whole.
    if (s.size() > 1 && s.back() == '/') p = s.substr(0, s.size() - 1);
  }
  // Entries are gathered aside, so a folder that fails to open leaves dir_ and entries_ as they
  // were.
  std::vector<FileEntry> out;
  fs::directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    error_ = "无法打开文件夹：" + ec.message();
    return core::Fail(error_);
  }
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (!showHidden_ && name.starts_with(".")) continue;
    std::error_code sec;
    const bool isDir = e.is_directory(sec);  // links are followed
    if (!isDir) {
      // A save dialog shows the files too: what is there, and names to take.
      if ((req_.Directories && !req_.Save) || !e.is_regular_file(sec) || !matches(name)) continue;
    }
    FileEntry fe{name, isDir, 0};
    if (!isDir) fe.Size = std::uint64_t(e.file_size(sec));
    out.push_back(std::move(fe));
  }
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    const std::string la = lower(a.Name), lb = lower(b.Name);
    // Names equal but for case fall back to the raw comparison, which gives "A" and "a" a fixed
    // order.
    return la != lb ? la < lb : a.Name < b.Name;
  });
  dir_ = p.string();
  entries_ = std::move(out);
  error_.clear();
  return core::Ok();
}

core::Status FileDialog::Open(const std::string& dir) {
  auto st = list(dir);
  // Cleared only after a successful listing: the old names belong to the old folder, and Chosen
  // would join them to the new one.
  if (st) selection_.clear();
  return st;
}

void FileDialog::Up() {
  const fs::path parent = fs::path(dir_).parent_path();
  // The root is its own parent, so going up stops there.
  if (!parent.empty() && parent != fs::path(dir_)) (void)Open(parent.string());
}

void FileDialog::SetFilter(int index) {
  if (index < 0 || index >= int(req_.Filters.size()) || index == filter_) return;
  filter_ = index;
  (void)list(dir_);
  // list leaves the selection alone, so names the new filter rejects are removed here; otherwise
  // Chosen would still return them.
  std::erase_if(selection_, [&](const std::string& n) { return !matches(n); });
}

void FileDialog::SetShowHidden(bool on) {
  if (on == showHidden_) return;
  showHidden_ = on;
  (void)list(dir_);
}

void FileDialog::Click(const std::string& name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const FileEntry& e) { return e.Name == name; });
  if (it == entries_.end()) return;
  if (req_.Save) {
    if (!it->Dir) name_ = name;
    return;
  }
  if (it->Dir != req_.Directories) return;
  if (req_.Multiple) {
    // erase returns 0 when the name was not selected, and only then is it added, so a click
    // toggles.
    if (!selection_.erase(name)) selection_.insert(name);
  } else {
    selection_ = {name};
  }
}

bool FileDialog::Activate(const std::string& name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const FileEntry& e) { return e.Name == name; });
  if (it == entries_.end()) return false;
  if (it->Dir) {
    (void)Open((fs::path(dir_) / name).string());
    return false;
  }
  if (req_.Save) {
    name_ = name;
    return true;
  }
  if (req_.Directories) return false;
  // With several files chosen, activating one of them keeps the whole set; activating an
  // unselected file replaces the set with it.
  if (!req_.Multiple || !selection_.contains(name)) selection_ = {name};
  return true;
}

bool FileDialog::GoTo(const std::string& typed) {
  std::string text = typed;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) lead++;
  text.erase(0, lead);
  if (text.empty()) return false;
  if (text == "~" || text.starts_with("~/")) text = platform::UserHomeDir() + text.substr(1);
  fs::path p(text);
  // With "/home/u" on show, "sub/../a.txt" becomes "/home/u/a.txt" once normalized.
  if (p.is_relative()) p = fs::path(dir_) / p;
  p = p.lexically_normal();
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (!ec && fs::is_directory(st)) {
    (void)Open(p.string());
    return false;
  }
  // A missing target is the usual case when saving, and it may be reported through ec, so an error
  // is let through here and the parent folder is checked instead.
  if (req_.Save && (ec || !fs::exists(st) || fs::is_regular_file(st))) {
    // A path to save under: its folder is shown and its name taken.
    fs::path parent = p.parent_path();
    std::error_code pec;
    if (!fs::is_directory(parent, pec)) {
      error_ = "找不到此文件夹：" + parent.string();
      return false;
    }
    if (!Open(parent.string())) return false;
    name_ = p.filename().string();
    return true;
  }
  if (!ec && fs::is_regular_file(st) && !req_.Directories) {
    fs::path parent = p.parent_path();
    if (!Open(parent.string())) return false;
    // Set after Open, which empties the selection.
    selection_ = {p.filename().string()};
    return true;
  }
  if (!ec && fs::exists(st))
    error_ = req_.Directories ? "这不是文件夹：" + p.string() : "无法选择此项：" + p.string();
  else
    error_ = "找不到此路径：" + p.string();
  return false;
}

bool FileDialog::CanAccept() const {
  if (req_.Save) return NameProblem().empty();
  // A folder dialog can be accepted with nothing selected because Chosen then returns the folder
  // on show.
  return req_.Directories || !selection_.empty();
}

std::string FileDialog::NameProblem() const {
  if (name_.empty() || std::all_of(name_.begin(), name_.end(), [](char ch) { return ch == ' '; }))
    return "请输入文件名";
  // A slash would make the joined path point outside the folder on show.
  if (name_ == "." || name_ == ".." || name_.find('/') != std::string::npos || name_.find('\0') != std::string::npos)
    return "文件名不能含有“/”，也不能是“.”或“..”";
  std::error_code ec;
  if (fs::is_directory(fs::path(dir_) / name_, ec)) return "已有同名文件夹，请换一个名称";
  return {};
}

bool FileDialog::TargetExists() const {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as an
  // existing name.
  return req_.Save && NameProblem().empty() && fs::exists(fs::symlink_status(fs::path(dir_) / name_, ec));
}

std::vector<std::string> FileDialog::Chosen() const {
  std::vector<std::string> out;
  if (req_.Save) {
    if (NameProblem().empty()) out.push_back((fs::path(dir_) / name_).string());
    return out;
  }
  // selection_ is an ordered set, so paths come out sorted by name, not in the order of the
  // clicks.
  for (const auto& n : selection_) out.push_back((fs::path(dir_) / n).string());
  if (out.empty() && req_.Directories) out.push_back(dir_);
  return out;
}

}  // namespace workspace
