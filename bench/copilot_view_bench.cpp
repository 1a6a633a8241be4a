// One frame of the copilot's conversation with a reply that holds one long
// unbroken word (a base64 string outside a code block) of 4, 16 and 64 KiB,
// and with the longest reply kept (kAIReplyCapBytes) of ordinary prose. The
// whole frame is timed: masking for display, markdown, layout and drawing.
// A frame's budget is 16.7 ms; the cost per byte should stay flat across
// the sizes (linear time).
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bench/headless_window.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/copilot/views.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/tempdir.h"

namespace {

using namespace workspace;

using benchsupport::Window;

std::string base64Word(std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; i++) s[i] = alphabet[(i * 7919 + i / 64) % 64];
  return s;
}

std::string prose(std::size_t n) {
  static const std::string para =
      "The service restarted at 03:12 after the disk filled up; journalctl shows the unit failing its "
      "health check three times before systemd gave up. 检查磁盘占用后再重启服务，确认日志轮转已开启。\n\n";
  std::string s;
  while (s.size() + para.size() <= n) s += para;
  return s;
}

void drawReply(benchmark::State& state, const std::string& reply) {
  testsupport::TempDir dir("velmora-copilot-bench");
  auto made = NewController(core::Context::Background(), (dir.path() / "data").string());
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  std::shared_ptr<Controller> c = *made;
  Window win;
  auto& st = copilotState(*c).AICopilot;
  st.Messages.push_back(AIChatMessage{"m-user", "user", "把证书内容发给我", "", false, {}, "", "", false});
  st.Messages.push_back(AIChatMessage{"m", "assistant", reply, "", false, {}, "", "", false});
  const theme::Palette pal = theme::WorkspacePalette(true, "glacier");
  const copilotCallbacks cb = aiCopilotCallbacks(*c, pal);
  for (auto _ : state) {
    win.Draw([&](Frame& f) { renderAIConversation(f, st, ImVec2(1008, 60), ImVec2(1360, 830), cb); });
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(reply.size()));
  c->Close();
}

void BM_ReplyWithOneLongWord(benchmark::State& state) {
  drawReply(state, "证书如下：\n\n" + base64Word(std::size_t(state.range(0))) + "\n\n请妥善保存。");
}
BENCHMARK(BM_ReplyWithOneLongWord)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

void BM_LongestReplyOfProse(benchmark::State& state) { drawReply(state, prose(kAIReplyCapBytes)); }
BENCHMARK(BM_LongestReplyOfProse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
