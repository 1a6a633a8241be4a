// A screenshot run of one scene: what the scene changes at each point of
// the desktop's start-up. The start-up is the everyday one; at each point it
// calls the run's hook, in the order below.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/error.h"

namespace workspace {

class Controller;

class SceneRun {
 public:
  // Checks the window size ("WIDTHxHEIGHT") and the scene, and gives the
  // run a disposable profile when `dataDir` is empty (the scenes that seed
  // demo data must have one): `dataDir` then names it, and it is removed
  // with the run. The error is the message that ends the start.
  static core::Result<std::unique_ptr<SceneRun>> Open(std::string scene, std::string_view size, std::string& dataDir);
  ~SceneRun();
  SceneRun(const SceneRun&) = delete;
  SceneRun& operator=(const SceneRun&) = delete;

  const std::string& Scene() const { return scene_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // 1. Before anything starts: the files the scene reads (a generated
  //    wallpaper, an audit log), written into the profile.
  core::Status WriteProfileFiles();
  // 2. On the Controller's build thread, once its features are in: the
  //    scene's records (the demo hosts).
  core::Status AfterBuild(Controller& c) const;
  // 3. Once the Controller is attached: its options for a run that only
  //    shows (no workspace snapshots, figures sampled at once) and the
  //    scene's wallpaper.
  void SetOptions(Controller& c) const;
  // 4. The first tab: the scene's own, a local shell when the scene or
  //    `localShell` asks for one, or none.
  void OpenFirstTab(Controller& c, bool localShell) const;
  // 5. Once the window is up: the state the scene shows.
  core::Status Prepare(Controller& c) const;
  // The picture is that of the popped-out tab's own window, which the main
  // window draws in its place.
  bool ShowsPoppedOutTab() const;
  // 6. Once the scene has been drawn: a test, safe on any thread, of whether
  //    the pictures it loads in the background (its wallpapers) are in.
  std::function<bool()> Settled(Controller& c) const;

 private:
  SceneRun(std::string scene, int width, int height) : scene_(std::move(scene)), width_(width), height_(height) {}

  std::string scene_;
  int width_, height_;
  std::string dataDir_;
  std::string disposableProfile_;  // removed with the run
  std::string wallpaperPath_;
};

}  // namespace workspace
