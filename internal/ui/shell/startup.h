// The desktop program's start-up: options, data directory, single instance
// and URL scheme, the Controller, the main window and the screenshot mode.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace workspace {

class Controller;

struct DesktopOptions {
  std::string DataDir;
  bool LocalShell = false;
  std::string SmokeShot;
  std::string SmokeScene = "default";
  std::string SmokeSize = "1360x840";
  std::vector<std::string> Positional;
};

// Parses the desktop options (one or two leading dashes, "=value" or a
// separate value). Returns 0 to go on, else the exit status (2 malformed,
// 0 help) after printing the option list.
int ParseDesktopOptions(const std::vector<std::string>& args, DesktopOptions* out);
std::string DesktopUsage();

// The data directory: the option, else "data" beside the executable when
// "portable.flag" lies there, else <config>/Velmora, else ~/.velmora.
std::string resolveDataDir(const std::string& option);

// Runs the desktop program with the arguments after the program name and
// returns the process exit status.
int RunDesktop(const std::vector<std::string>& args);

// True when a second start's arguments ask for a local shell tab.
bool ArgsAskLocalShell(const std::vector<std::string>& args);

// For the start-up benchmark: RunDesktop calls `fn` on the UI thread once the
// main window's first frame is on the screen, with the Controller and a
// function that ends the program (from any thread).
using FirstFrameObserver = std::function<void(std::shared_ptr<Controller>, std::function<void()> quit)>;
void ObserveFirstFrame(FirstFrameObserver fn);
// For benchmarks: RunDesktop passes `fn` to the shell (App::OnFrameDrawn).
using FrameTimeObserver = std::function<void(std::chrono::steady_clock::duration)>;
void ObserveFrameTimes(FrameTimeObserver fn);

}  // namespace workspace
