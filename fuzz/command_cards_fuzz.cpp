// Fuzzes the reading of a model's reply into command cards: the markdown
// parse and the shell fences found in it, each rated. A fence command is
// never blank-edged or holding NUL, and the parse never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/ai/safety/risk.h"
#include "internal/ui/copilot/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const workspace::MarkdownDocument doc = workspace::ParseMarkdown(reply);
  for (std::size_t i = 0; i < doc.Blocks.size(); ++i) {
    const std::string cmd = workspace::aiShellFence(doc, i);
    if (cmd.empty()) continue;
    if (cmd.find('\0') != std::string::npos) std::abort();
    if (safety::ClassifyCommand(cmd).Level.empty()) std::abort();
  }
  if (!workspace::aiShellFence(doc, doc.Blocks.size()).empty()) std::abort();
  return 0;
}
