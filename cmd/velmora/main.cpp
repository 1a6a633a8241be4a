// Velmora's entry point. Subcommands ("cli", "mcp serve") are routed first;
// every other start goes on to the desktop start-up.
#include <cstdio>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: velmora [--data-dir DIR] [--local-shell] | velmora [--data-dir DIR] cli ... | "
    "velmora [--data-dir DIR] mcp serve\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // The subcommand router and the desktop start-up are not built yet.
  std::fputs(kUsage, stderr);
  return 2;
}
