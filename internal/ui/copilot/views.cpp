/*
 * Draws the AI panel in immediate mode: block helpers take a position and a width and return the
 * height they used, so callers stack them by adding to y. The wing and the sheet both go through
 * renderAICopilot, which places header, skills, conversation and composer. Replies are parsed into
 * blocks, and shell fences that match a card become command cards whose buttons act through
 * copilotCallbacks. aiCopilotCallbacks binds those to the controller, and renderAICommandConfirm
 * asks before a pending command is sent. syncAICopilotOpen belongs after drawing, since the panel
 * compares with the open state it stored last.
 */
#include "internal/core/strings.h"
#include "internal/ui/copilot/views.h"

#include <algorithm>
#include <cfloat>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <SDL_scancode.h>

#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/workspace/deskstate.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Side inset of the panel's header, skills strip and composer; the conversation uses its own inset
// of 12.
constexpr float kPad = 14;
// Vertical space added after each message in the conversation.
constexpr float kGap = 10;


// ---- inline text layout ----

struct inlineStyle {
  float size = 13;
  Color text, muted, link, codeBg;
  // Weight of ordinary runs; a Strong run is drawn at 600 whatever this says.
  int weight = 400;
};

// Lays out runs of text into lines `width` wide from `pos`; draws them when
// `draw` is set. Words of Latin text stay whole, every other character may
// start a line. Returns the height.
float layoutInline(Frame& f, const std::vector<MDSpan>& spans, const inlineStyle& st, ImVec2 pos, float width,
                   bool draw) {
  // One height for every line, taken from the taller of the two faces, so a line that mixes prose
  // and inline code does not shift its neighbours. The extra 35% of the size is leading, 4.55 at
  // size 13.
  const float lineH = std::max(f.Measure("Ag", st.size).y, f.Measure("Ag", st.size, true).y) + st.size * 0.35f;
  float x = pos.x, y = pos.y;
  bool lineEmpty = true;
  // The advance of each ASCII character in the two faces, measured once.
  float uiAdvance[128], monoAdvance[128];
  // A negative advance means "not measured yet"; the tables are filled on demand and only by words
  // too wide for a line.
  std::fill(std::begin(uiAdvance), std::end(uiAdvance), -1.0f);
  std::fill(std::begin(monoAdvance), std::end(monoAdvance), -1.0f);
  // Lines outside the clip rectangle are laid out but not drawn.
  const ImVec4 clip = ImGui::GetWindowDrawList()->_ClipRectStack.empty() ? ImVec4(-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX)
                                                                          : ImGui::GetWindowDrawList()->_ClipRectStack.back();
  // Puts one token (a newline, a space, a word or a single character) at the cursor and moves x, y
  // and lineEmpty. Every wrapping decision is made here, so the loop below only has to split the
  // text.
  auto place = [&](std::string_view tok, const MDSpan& s) {
    if (tok == "\n") {
      x = pos.x;
      y += lineH;
      lineEmpty = true;
      return;
    }
    const bool space = tok == " ";
    // Spaces at the start of a line are swallowed, which keeps wrapped lines flush left. The line
    // still counts as empty.
    if (space && lineEmpty) return;
    const bool mono = s.Code;
    // Code tokens get 2 extra pixels: the text is drawn 1 pixel in, leaving 1 pixel of background
    // on either side.
    const float w = f.Measure(tok, st.size, mono).x + (mono && !space ? 2 : 0);
    // Closing punctuation never starts a line.
    static const std::string_view closers[] = {"。", "，", "、", "；", "：", "！", "？", "）", "」", "…"};
    const bool closer = std::find(std::begin(closers), std::end(closers), tok) != std::end(closers);
    // Only a line that already holds something is broken, so a token wider than the whole line is
    // still placed instead of wrapping again and again. Closing punctuation is let past the right
    // edge, staying with the character before it.
    if (!lineEmpty && x + w > pos.x + width && !space && !closer) {
      x = pos.x;
      y += lineH;
      lineEmpty = true;
    }
    // A space that would cross the edge is dropped without moving x, so no trailing blank is
    // carried along.
    if (space && x + w > pos.x + width) return;
    // Clipping skips the drawing alone. The cursor below moves on regardless, so the returned
    // height is the same for hidden, visible and measured text.
    if (draw && !space && y + lineH >= clip.y && y <= clip.w) {
      Color c = s.Link ? st.link : (s.Emphasis ? st.muted : st.text);
      if (mono)
        f.DL()->AddRectFilled(ImVec2(x, y + 1), ImVec2(x + w, y + lineH - 1), Col(st.codeBg), 3);
      // Centred by the height of the token's own face, because lineH comes from the taller of the
      // two.
      f.Text(ImVec2(x + (mono ? 1 : 0), y + (lineH - f.Measure("Ag", st.size, mono).y) / 2), tok, st.size, c, mono,
             s.Strong ? 600 : st.weight);
      if (s.Strike)
        f.DL()->AddLine(ImVec2(x, y + lineH / 2), ImVec2(x + w, y + lineH / 2), Col(c));
      if (s.Link)
        f.DL()->AddLine(ImVec2(x, y + lineH - 2), ImVec2(x + w, y + lineH - 2), ColA(c, 0.5f));
    }
    x += w;
    if (!space) lineEmpty = false;
  };
  for (const auto& s : spans) {
    std::string_view t = s.Text;
    std::size_t i = 0;
    while (i < t.size()) {
      // The first byte picks the token: newline, blank, a run of ASCII, or one UTF-8 character.
      // Mixed text such as "nginx服务" therefore gives the three tokens "nginx", "服" and "务", and a
      // line can break between them.
      const unsigned char ch = static_cast<unsigned char>(t[i]);
      if (ch == '\n') {
        place("\n", s);
        i++;
      } else if (ch == ' ' || ch == '\t') {
        place(" ", s);
        i++;
      } else if (ch < 0x80) {
        std::size_t j = i;
        while (j < t.size() && static_cast<unsigned char>(t[j]) < 0x80 && t[j] != ' ' && t[j] != '\n' && t[j] != '\t')
          j++;
        const std::string_view word = t.substr(i, j - i);
        if (f.Measure(word, st.size, s.Code).x <= width) {
          place(word, s);
        } else {
          // A word wider than the line (a long base64 string) is cut into
          // pieces that fit, found with a running width in one pass.
          float* adv = s.Code ? monoAdvance : uiAdvance;
          // start is the first byte of the current piece and run its width so far. With a width of
          // 100 and advances of 30, the fourth character would make 120, so the piece closes after
          // three and run restarts at 0.
          std::size_t start = 0;
          float run = 0;
          for (std::size_t k = 0; k < word.size(); k++) {
            const auto ch = static_cast<unsigned char>(word[k]);
            if (adv[ch] < 0) adv[ch] = f.Measure(word.substr(k, 1), st.size, s.Code).x;
            // k > start makes each piece at least one character long, even when a single character
            // is wider than the line.
            if (k > start && run + adv[ch] > width) {
              place(word.substr(start, k - start), s);
              start = k;
              run = 0;
            }
            run += adv[ch];
          }
          // The last piece is still pending after the loop; it is never empty, because start
          // always points at a character of the word.
          place(word.substr(start), s);
        }
        i = j;
      } else {
        // The lead byte gives the sequence length: 0xE6 starts three bytes. A stray continuation
        // byte counts as one, and the clamp on the next line keeps a sequence cut off at the end
        // of the text inside the string.
        std::size_t n = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
        n = std::min(n, t.size() - i);
        place(t.substr(i, n), s);
        i += n;
      }
    }
  }
  // y is the top of the last line, so one line height is added: a last line starting 2 * lineH
  // down gives 3 * lineH. Text that placed nothing visible and broke no line takes no height.
  return lineEmpty && y == pos.y ? 0 : y - pos.y + lineH;
}

// Wraps and optionally draws plain text, returning its height. Measuring and drawing share the
// same wrapping, so a measuring call with the same size, width and lineHeight predicts the drawn
// height exactly.
float plainText(Frame& f, std::string_view text, float size, Color c, ImVec2 pos, float width, bool draw,
                float lineHeight = 1.35f) {
  const auto lines = wrapLines(f, text, size, width);
  const float lh = f.Measure("Ag", size).y * lineHeight;
  if (draw) {
    float y = pos.y;
    for (const auto& l : lines) {
      f.Text(ImVec2(pos.x, y), l, size, c);
      y += lh;
    }
  }
  return lh * float(lines.size());
}

// Width of the widest line after wrapping at `width`; it lets a user's bubble shrink to its text.
float maxLineWidth(Frame& f, std::string_view text, float size, float width) {
  float w = 0;
  for (const auto& l : wrapLines(f, text, size, width)) w = std::max(w, f.Measure(l, size).x);
  return w;
}

// The draw list is split into three layers while a message is drawn: the
// message's background, the cards' backgrounds, the content.
enum { kLayerMessage = 0, kLayerCard = 1, kLayerContent = 2 };
// True while the window's draw list is already split for a message or a card. ImGui does not
// support a nested split on one draw list, so code that may run inside a message asks here before
// splitting.
bool layered() { return ImGui::GetWindowDrawList()->_Splitter._Count >= 3; }

// ---- the reply ----

float renderAIReply(Frame& f, AIChatMessage& m, const copilotCallbacks& cb, ImVec2 pos, float width) {
  const Palette& p = cb.Palette;
  // The display form is what gets parsed, so fences hold display text. nextAIDisplayCard therefore
  // has to bring a card's command into the same form before comparing.
  const std::string shown = aiViewText(cb, m.Content);
  const MarkdownDocument doc = ParseMarkdown(shown);
  // One flag per card, set when a fence takes it. It stops a repeated command from claiming the
  // same card twice and leaves the unclaimed ones for the loop after the blocks.
  std::vector<bool> drawn(m.Commands.size(), false);
  inlineStyle base{13, p.TextPrimary, p.TextSecondary, p.Accent, p.SubSheet, 400};
  float y = pos.y;
  bool first = true;
  for (std::size_t i = 0; i < doc.Blocks.size(); i++) {
    const MDBlock& b = doc.Blocks[i];
    if (!first) y += 8;
    first = false;
    // List and quote nesting add up: two list levels inside one quote give 2 * 16 + 12 = 44. The
    // floor of 40 on the next line keeps the width positive however deep the nesting goes.
    const float indent = float(b.ListDepth) * 16 + float(b.QuoteDepth) * 12;
    const float x = pos.x + indent, w = std::max(40.0f, width - indent);
    const float top = y;
    switch (b.Kind) {
      case MDBlockKind::Code: {
        // Without cards there is nothing to match, so the fence lookup is skipped and the block is
        // drawn as plain code.
        const std::string fence = m.Commands.empty() ? std::string() : aiShellFence(doc, i);
        // -1 covers both a block that is no closed shell fence and a fence whose text matches no
        // card still waiting; either is drawn as a code block.
        const int k = fence.empty() ? -1 : nextAIDisplayCard(m, drawn, cb.display, fence);
        if (k >= 0) {
          drawn[std::size_t(k)] = true;
          auto& card = m.Commands[std::size_t(k)];
          y += renderAICopilotCommand(f, aiItemKey{card.ID, 1}.Key("ai-card-"), card, m.Streaming, cb, ImVec2(x, y),
                                      w);
        } else {
          std::string text;
          for (std::size_t l = 0; l < b.Lines.size(); l++) {
            // Newlines go between lines only, so the block does not end in an empty line.
            if (l) text += '\n';
            text += b.Lines[l];
          }
          y += renderAICodeBlock(f, text, p, ImVec2(x, y), w);
        }
        break;
      }
      case MDBlockKind::Heading: {
        inlineStyle h = base;
        h.size = b.Level <= 1 ? 16.5f : b.Level == 2 ? 15 : 14;
        h.weight = 600;
        y += layoutInline(f, b.Spans, h, ImVec2(x, y), w, true);
        break;
      }
      case MDBlockKind::Rule:
        f.DL()->AddLine(ImVec2(x, y + 4), ImVec2(x + w, y + 4), Col(p.BorderSubtle));
        y += 9;
        break;
      case MDBlockKind::TableRow: {
        const std::size_t n = std::max<std::size_t>(1, b.Cells.size());
        // Columns share the width equally and the text keeps 6 pixels on either side: 300 pixels
        // and three cells give columns of 100 with 88 for text.
        const float cw = w / float(n);
        float rowH = 0;
        inlineStyle cs = base;
        cs.size = 12.5f;
        if (b.Header) cs.weight = 600;
        for (std::size_t k = 0; k < b.Cells.size(); k++)
          rowH = std::max(rowH, layoutInline(f, b.Cells[k], cs, ImVec2(x + float(k) * cw + 6, y + 4), cw - 12, true));
        // The text starts 4 pixels below the row's top, so 8 leaves the same 4 under the tallest
        // cell. Taking 8 off y again after the rule cancels the block gap the next turn of the
        // loop adds.
        rowH += 8;
        f.DL()->AddLine(ImVec2(x, y + rowH), ImVec2(x + w, y + rowH), Col(b.Header ? p.BorderStrong : p.BorderSubtle));
        y += rowH;
        y -= 8;  // rows sit one under the other
        break;
      }
      default: {
        y += layoutInline(f, b.Spans, base, ImVec2(x, y), w, true);
        break;
      }
    }
    // The marker hangs in the indent left of the text. Bullets sit at a fixed offset, while
    // numbers are right-aligned to x - 4, so "9." and "10." end at the same place.
    if (b.ListMarker >= 0) {
      const float mid = top + f.Measure("Ag", 13).y * 0.5f + 2;
      if (b.ListMarker == 0) {
        f.DL()->AddCircleFilled(ImVec2(x - 8, mid), 2.2f, Col(p.TextSecondary));
      } else {
        const std::string num = std::to_string(b.ListMarker) + ".";
        f.Text(ImVec2(x - 4 - f.Measure(num, 12).x, top + 1), num, 12, p.TextSecondary);
      }
    }
    // Drawn once the block's bottom is known. Only the innermost level gets a bar; at depth 1 it
    // stands 5 pixels in, with the text at 12 when no list adds to the indent.
    if (b.QuoteDepth > 0)
      f.DL()->AddLine(ImVec2(pos.x + float(b.QuoteDepth) * 12 - 7, top), ImVec2(pos.x + float(b.QuoteDepth) * 12 - 7, y),
                      Col(p.BorderStrong), 2);
  }
  // Cards that no fence took follow the reply.
  int seen = 0;
  for (std::size_t k = 0; k < m.Commands.size(); k++) {
    if (drawn[k]) continue;
    auto& card = m.Commands[k];
    // Numbers the cards sharing an ID among those no fence took, so that their widget keys differ.
    // Cards already drawn in the text are not counted.
    int occ = 1;
    for (std::size_t j = 0; j < k; j++)
      if (!drawn[j] && m.Commands[j].ID == card.ID) occ++;
    // The gap is left out only when the reply had no block and this is the first card, so nothing
    // stands above it.
    y += (first && seen == 0 ? 0 : 8);
    y += renderAICopilotCommand(f, aiItemKey{card.ID, occ}.Key("ai-card-"), card, m.Streaming, cb,
                                ImVec2(pos.x, y), width);
    seen++;
  }
  return y - pos.y;
}

// Draws every card of a message in order, for messages whose text is not rendered as a reply.
// Repeated IDs are numbered 1, 2 and so on to keep the keys apart.
float renderAIMessageCommands(Frame& f, AIChatMessage& m, const copilotCallbacks& cb, ImVec2 pos, float width) {
  float y = pos.y;
  for (std::size_t k = 0; k < m.Commands.size(); k++) {
    int occ = 1;
    for (std::size_t j = 0; j < k; j++)
      if (m.Commands[j].ID == m.Commands[k].ID) occ++;
    if (k) y += 8;
    y += renderAICopilotCommand(f, aiItemKey{m.Commands[k].ID, occ}.Key("ai-card-"), m.Commands[k], m.Streaming, cb,
                                ImVec2(pos.x, y), width);
  }
  return y - pos.y;
}

// One message at `pos`, the conversation `width` wide; returns its height.
float renderAIChatMessage(Frame& f, const std::string& key, AIChatMessage& m, const copilotCallbacks& cb, ImVec2 pos,
                          float width) {
  const Palette& p = cb.Palette;
  ImGui::PushID(key.c_str());
  ImDrawList* dl = f.DL();
  // The message's height is known only after its content is laid out, yet its background must lie
  // beneath. Content is therefore drawn first into the top channel, the box last into the bottom
  // one, and the merge puts them in order.
  dl->ChannelsSplit(3);
  dl->ChannelsSetCurrent(kLayerContent);
  const bool user = m.Role == "user";
  const bool assistant = m.Role == "assistant";
  const float pad = 12;
  float boxW = width;
  if (user) {
    // A user's message is a right-aligned bubble of at most 86% of the width and at least 60
    // pixels, as long as that fits. At a width of 400 the limit is 344; text 200 wide gives a box
    // of 224 that starts 176 in.
    const float maxW = width * 0.86f;
    float inner = maxLineWidth(f, aiViewText(cb, m.Content), 13, maxW - 2 * pad);
    if (!m.ContextSummary.empty()) inner = std::max(inner, maxLineWidth(f, m.ContextSummary, 11.5f, maxW - 2 * pad));
    // An error line takes the full bubble width instead of being measured.
    if (!m.ErrorText.empty()) inner = maxW - 2 * pad;
    boxW = std::min(maxW, std::max(inner + 2 * pad, 60.0f));
  }
  const float x0 = user ? pos.x + width - boxW : pos.x;
  const float x = x0 + pad, w = boxW - 2 * pad;
  float y = pos.y + 10;
  // Separates a section from the one above it; y still at the top padding means nothing has been
  // drawn, so the first section gets no gap.
  auto gap = [&] {
    if (y > pos.y + 10) y += 8;
  };
  if (!m.Reasoning.empty()) {
    float h = 0;
    // The disclosure returns the new open state and reports its height through h. The state is
    // kept on the message, so it lasts from frame to frame.
    m.ReasoningOpen = aiDisclosure(f, "ai-reasoning-toggle", "思考过程", m.ReasoningOpen, p, ImVec2(x - 6, y), &h);
    y += h;
    if (m.ReasoningOpen) {
      y += 4;
      const std::string r = aiViewText(cb, m.Reasoning);
      // Measured first because the panel behind the text needs the height. The later drawing call
      // must pass the same size, width and line height, or text and panel no longer agree.
      const float th = plainText(f, r, 12, p.TextSecondary, ImVec2(x + 10, y + 8), w - 20, false, 1.4f);
      dl->ChannelsSetCurrent(kLayerCard);
      dl->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + th + 16), Col(p.SubSheet), 6);
      dl->ChannelsSetCurrent(kLayerContent);
      plainText(f, r, 12, p.TextSecondary, ImVec2(x + 10, y + 8), w - 20, true, 1.4f);
      y += th + 16;
    }
  }
  if (!m.Content.empty()) {
    gap();
    if (assistant) {
      y += renderAIReply(f, m, cb, ImVec2(x, y), w);
    } else {
      // The 13 for a user's text matches the size used to measure the bubble above; changing one
      // alone makes the text wrap differently from the box.
      const float size = user ? 13 : 12;
      y += plainText(f, aiViewText(cb, m.Content), size, user ? p.TextPrimary : p.TextSecondary, ImVec2(x, y), w, true);
    }
  }
  if (!m.ContextSummary.empty()) {
    gap();
    y += plainText(f, m.ContextSummary, 11.5f, p.TextSecondary, ImVec2(x, y), w, true, 1.3f);
  }
  if (!m.ErrorText.empty()) {
    gap();
    y += renderAIError(f, aiViewText(cb, m.ErrorText), p, ImVec2(x, y), w);
  }
  // An assistant message with text has already drawn its cards inside renderAIReply. Only other
  // messages list them here, so no card appears twice.
  if (!(assistant && !m.Content.empty()) && !m.Commands.empty()) {
    gap();
    y += renderAIMessageCommands(f, m, cb, ImVec2(x, y), w);
  }
  if (m.Streaming) {
    gap();
    y += renderAIProgress(f, "ai-reply-stream", "正在回复…", p, ImVec2(x, y)).y;
  }
  y += 10;
  // y is final from here on, so the box can be drawn to its full height.
  dl->ChannelsSetCurrent(kLayerMessage);
  dl->AddRectFilled(ImVec2(x0, pos.y), ImVec2(x0 + boxW, y), Col(user ? p.AccentSoft : p.Island), 8);
  if (!user) dl->AddRect(ImVec2(x0, pos.y), ImVec2(x0 + boxW, y), Col(p.BorderSubtle), 8);
  dl->ChannelsMerge();
  if (f.Registry) {
    f.Registry->Elements.push_back(ElementRecord{key, ImVec2(x0, pos.y), ImVec2(x0 + boxW, y), false, 1, false, false,
                                                 m.Role});
  }
  ImGui::PopID();
  return y - pos.y;
}

// Draws the card, or with draw unset only measures it. Both passes take the same steps in y, and
// the button exists only when drawing, so a measuring call may pass an empty onOpen.
float renderAISetupCard(Frame& f, const std::function<void()>& onOpen, const Palette& p, ImVec2 pos, float width,
                        bool draw) {
  const float pad = 14;
  float y = pos.y + pad;
  if (draw) f.Text(ImVec2(pos.x + pad, y), "接入自己的模型", 14, p.TextPrimary, false, 600);
  y += f.Measure("Ag", 14).y + 8;
  const float th =
      plainText(f, "使用自带 API 密钥接入 OpenAI、DeepSeek、Anthropic、Gemini，或连接本地 Ollama。", 12.5f,
                p.TextSecondary, ImVec2(pos.x + pad, y), width - 2 * pad, false);
  if (draw)
    plainText(f, "使用自带 API 密钥接入 OpenAI、DeepSeek、Anthropic、Gemini，或连接本地 Ollama。", 12.5f,
              p.TextSecondary, ImVec2(pos.x + pad, y), width - 2 * pad, true);
  y += th + 12;
  if (draw) {
    auto b = aiAction(f, "ai-setup", "前往配置 AI 模型", &theme::IconSliders, kAIActionPrimary, !onOpen, p,
                      ImVec2(pos.x + pad, y));
    if (b.clicked && onOpen) onOpen();
  }
  y += controlSize(f, 30) + pad;
  return y - pos.y;
}

// The setup card replaces the conversation only when there is nothing to show: no profile, no
// messages and no reply under way. Older messages stay readable after the profile is gone.
bool needsModelSetup(const AICopilotState& st, const copilotCallbacks& cb) {
  return !cb.ActiveProfile && st.Messages.empty() && !st.Streaming;
}

// Short button labels for four skills known by ID; others show their own name.
std::string skillLabel(const safety::OpsSkill& s) {
  if (s.ID == "oom-diagnose") return "排查 OOM";
  if (s.ID == "nginx-502") return "Nginx 502";
  if (s.ID == "disk-full") return "磁盘清理";
  if (s.ID == "systemd-service") return "Systemd";
  return s.Name;
}

// The skills strip from `pos`; returns its height.
float renderAICopilotSkills(Frame& f, AICopilotState& st, const copilotCallbacks& cb, ImVec2 pos, float width) {
  const Palette& p = cb.Palette;
  float y = pos.y;
  // An empty conversation shows the skills outright. Once there are messages they fold behind a
  // toggle, and when closed only the toggle's height is returned.
  if (!st.Messages.empty()) {
    float h = 0;
    st.ShowSkills = aiDisclosure(f, "ai-skills-toggle", "运维技能", st.ShowSkills, p, ImVec2(pos.x, y), &h);
    y += h;
    if (!st.ShowSkills) return y - pos.y;
    y += 6;
  }
  const float rowH = controlSize(f, 30);
  float x = pos.x;
  for (const auto& skill : safety::BuiltinSkills()) {
    const std::string label = skillLabel(skill);
    const float w = assetActionWidth(f, label, false);
    // The x > pos.x test keeps a button wider than the strip from leaving an empty row before it.
    if (x > pos.x && x + w > pos.x + width) {
      x = pos.x;
      y += rowH + 6;
    }
    // Used both to disable the button and to guard the click, because calling an empty
    // std::function throws.
    const bool unavailable = st.Streaming || !cb.OnRunSkill;
    auto b = taskAction(f, "ai-skill-" + skill.ID, label, false, false, false, unavailable, p, ImVec2(x, y));
    if (!skill.Summary.empty()) f.HoverTip(b.min, b.max, skill.Summary);
    if (b.clicked && !unavailable) cb.OnRunSkill(skill);
    x += w + 6;
  }
  y += rowH;
  return y - pos.y;
}

// Predicts the height the composer will use, so the panel can reserve it at the bottom. The sum
// mirrors the steps in renderAICopilotComposer, and `width` must be the inner width used there, or
// the preview wraps differently; change both together.
float composerHeight(Frame& f, const AICopilotState& st, float width) {
  float h = 10 + controlSize(f, 25) + 6;
  if (!st.ContextPreview.empty()) h += plainText(f, st.ContextPreview, 11.5f, {}, ImVec2(0, 0), width, false, 1.3f) + 6;
  return h + controlSize(f, 36) + 12;
}

// Draws the context toggles, the optional preview and the prompt row with its one button, which
// stops a running reply or sends the prompt. Enter in the field and the button lead to the same
// send step at the end.
void renderAICopilotComposer(Controller& c, Frame& f, AICopilotState& st, const copilotCallbacks& cb, ImVec2 pos,
                             float width) {
  const Palette& p = cb.Palette;
  f.DL()->AddLine(pos, ImVec2(pos.x + width, pos.y), Col(p.BorderSubtle));
  const float x = pos.x + kPad, w = width - 2 * kPad;
  float y = pos.y + 10;
  const bool canSend = cb.ActiveProfile && cb.OnSend;
  struct toggle {
    const char* key;
    const char* label;
    bool* flag;
    bool enabled;
  };
  // Each toggle is enabled only while its context exists. A flag can stay set after the context
  // has gone, so the send step tests both.
  const toggle toggles[] = {{"ai-attach-terminal", "@终端", &deskState(c).aiAttachTerminal, cb.HasActiveSession},
                            {"ai-attach-file", "@编辑器", &st.AttachFile, cb.HasActiveEditor},
                            {"ai-attach-error", "@报错", &st.AttachLastError, cb.HasTerminalError}};
  float tx = x;
  for (const auto& t : toggles) {
    auto sz = aiCheck(f, t.key, t.label, t.flag, t.enabled, st.Streaming, p, p.Accent, ImVec2(tx, y));
    tx += sz.x + 4;
  }
  y += controlSize(f, 25) + 6;
  if (!st.ContextPreview.empty())
    y += plainText(f, st.ContextPreview, 11.5f, p.TextSecondary, ImVec2(x, y), w, true, 1.3f) + 6;
  const bool streaming = st.Streaming;
  const char* actionLabel = streaming ? "停止" : "发送";
  const float aw = streaming ? aiActionWidth(f, actionLabel, &theme::IconClose, kAIActionDanger)
                             : aiActionWidth(f, actionLabel, nullptr, kAIActionPrimary);
  const float ih = controlSize(f, 36);
  aiInputOptions opts;
  opts.disabled = !canSend;
  opts.readOnly = streaming;
  // When the display form differs from what was typed, the text holds something to be hidden, and
  // the field switches to password mode.
  opts.password = aiViewText(cb, st.Input) != st.Input;
  // Opened, the panel's input has the keyboard (the wing's as the sheet's).
  if (std::exchange(copilotState(c).focusInput, false) && canSend && !streaming) ImGui::SetKeyboardFocusHere();
  auto in = aiPromptInput(f, "ai-copilot-input", "询问 AI 副驾", "描述故障或询问终端输出", &st.Input, p,
                          ImVec2(x, y), w - aw - 8, opts);
  // Enter lets go of the field: it keeps the keyboard for the next prompt
  // instead of handing it to the terminal.
  if (in.submitted && !opts.disabled) ImGui::SetKeyboardFocusHere(-1);
  // Centres the button, 30 high before scaling, on the input of 36.
  const float by = y + (ih - controlSize(f, 30)) / 2;
  bool send = in.submitted;
  if (streaming) {
    auto b = aiAction(f, "ai-copilot-stop", actionLabel, &theme::IconClose, kAIActionDanger, !cb.OnStop, p,
                      ImVec2(x + w - aw, by));
    if (b.clicked && cb.OnStop) cb.OnStop();
  } else {
    auto b = aiAction(f, "ai-copilot-send", actionLabel, nullptr, kAIActionPrimary,
                      !canSend || core::TrimmedCopy(st.Input).empty(), p, ImVec2(x + w - aw, by));
    send = send || b.clicked;
  }
  if (send) {
    // All conditions are tested again here: Enter reports a submit without passing through the
    // button's disabled state, so blank text or a running reply must be stopped at this point.
    const std::string text = core::TrimmedCopy(st.Input);
    if (canSend && c.AICopilotOpen && !st.Streaming && !text.empty())
      cb.OnSend(text, cb.HasActiveSession && deskState(c).aiAttachTerminal, st.AttachFile && cb.HasActiveEditor,
                cb.HasTerminalError && st.AttachLastError);
  }
}

// The warning box of a high-risk card; returns its height (0 when none).
float renderAICommandWarning(Frame& f, bool* ack, std::string_view sessionTitle, bool runnable,
                             const safety::RiskAssessment& risk, const Palette& p, ImVec2 pos, float width,
                             std::string_view keyPrefix) {
  // Cards that need no acknowledgement get no box, and the zero height tells the caller nothing
  // was drawn.
  if (!aiNeedsAck(risk)) return 0;
  ImDrawList* dl = f.DL();
  const bool split = !layered();
  if (split) {
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
  }
  const float x = pos.x + 10, w = width - 20;
  float y = pos.y + 8;
  if (!risk.Reason.empty()) y += renderAIAlertLine(f, risk.Reason, p, ImVec2(x, y), w) + 4;
  // The target session is named only when the command could run there.
  if (runnable && !sessionTitle.empty()) {
    const std::string label = "目标会话：" + std::string(sessionTitle);
    const std::string shown = ellipsizeMiddle(f, label, 11.5f, w);
    const std::string key = "ai-review-target";
    (void)keyPrefix;
    const float th = f.Measure("Ag", 11.5f).y;
    auto hit = f.Button(key, ImVec2(x, y), ImVec2(x + w, y + th), label);
    (void)hit;
    // The record keeps the shortened title as its text, matching what is on screen, while the
    // button receives the full label.
    if (auto* rec = f.Recorded(key)) rec->Text = shown;
    f.Text(ImVec2(x, y), shown, 11.5f, p.TextPrimary);
    y += th + 4;
  }
  // The box can be ticked only while the command is runnable; renderAICopilotCommand clears the
  // tick as soon as it is not.
  aiCheck(f, "ai-danger-ack", "我已核对命令和目标会话", ack, runnable, false, p, p.Vermilion, ImVec2(x - 6, y));
  y += controlSize(f, 25) + 6;
  if (split) {
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(pos, ImVec2(pos.x + width, y), Col(p.VermilionSoft), 7);
    dl->ChannelsMerge();
  } else {
    // Drawn on the card layer above the card's own background.
    dl->ChannelsSetCurrent(kLayerCard);
    dl->AddRectFilled(pos, ImVec2(pos.x + width, y), Col(p.VermilionSoft), 7);
    dl->ChannelsSetCurrent(kLayerContent);
  }
  return y - pos.y;
}

}  // namespace

// Finds the first card not yet drawn whose display text equals the fence, or -1. With two cards
// "df -h", the first such fence gets card 0, the second card 1 and a third -1.
int nextAIDisplayCard(const AIChatMessage& m, const std::vector<bool>& drawn,
                      const std::function<std::string(std::string_view)>& display, const std::string& fence) {
  for (std::size_t i = 0; i < m.Commands.size(); i++) {
    // A card beyond the end of `drawn` counts as not drawn, so a shorter vector is not read out of
    // range.
    if (i < drawn.size() && drawn[i]) continue;
    const std::string shown = display ? display(m.Commands[i].Command) : m.Commands[i].Command;
    if (shown == fence) return int(i);
  }
  return -1;
}

// Draws a command with its risk badge, its warning if one is due and the copy, insert and run
// buttons; returns the height. It works inside a message as well as alone.
float renderAICopilotCommand(Frame& f, const std::string& key, AICommandCard& card, bool streaming,
                             const copilotCallbacks& cb, ImVec2 pos, float width) {
  const Palette& p = cb.Palette;
  ImGui::PushID(key.c_str());
  const std::string shown = aiViewText(cb, card.Command);
  // The command has to look on screen exactly as it is stored. If the display form hides or
  // changes part of it, the user cannot judge what would run, so copy, insert and run are all
  // disabled.
  const bool intact = shown == card.Command && aiCommandIntact(shown);
  const bool runnable = cb.HasActiveSession && !streaming && intact && !core::TrimmedCopy(shown).empty();
  // The tick holds only for what was on screen when it was set. Another command, session title or
  // target since the last frame, or a command that is not runnable, takes it back. The comparison
  // must come before the stamp is renewed, otherwise a change would never show.
  if (card.review.changed(card.Command, cb.SessionTitle, cb.target) || !runnable) card.DangerAck = false;
  card.review = aiReviewStamp{card.Command, cb.SessionTitle, cb.target};

  ImDrawList* dl = f.DL();
  // Inside a message the three channels already exist and the message merges them; a card drawn
  // alone has to do both itself.
  const bool own = !layered();
  if (own) dl->ChannelsSplit(3);
  dl->ChannelsSetCurrent(kLayerContent);
  const float pad = 10, x = pos.x + pad, w = width - 2 * pad;
  float y = pos.y + pad;
  // Badge row.
  const ImVec2 badge = renderAIRiskBadge(f, p, card.Risk, ImVec2(x, y));
  if (card.Executed) renderTaskBadge(f, "已发送", p.LiveSoft, p.Live, ImVec2(x + badge.x + 6, y));
  y += badge.y + 8;
  y += renderAICodeBlock(f, shown, p, ImVec2(x, y), w) + 8;
  if (aiNeedsAck(card.Risk)) {
    y += renderAICommandWarning(f, &card.DangerAck, cb.SessionTitle, runnable, card.Risk, p, ImVec2(x, y), w, key) +
         8;
  }
  // Actions, aligned to the end.
  const std::string level = card.Risk.Level;
  const bool high = aiNeedsAck(card.Risk);
  struct action {
    const char* key;
    const char* label;
    const theme::Icon* icon;
    int variant;
    bool enabled;
  };
  // Either run callback will do; OnRunCard is preferred below because it also carries the
  // acknowledgement.
  const bool canRun = runnable && (cb.OnRunCard || cb.OnRunCommand);
  // Worked out after the warning box, so it reads the tick as the box left it. Commands needing a
  // tick run only with it, the others only at L0 or L1; another level without a warning leaves the
  // button disabled.
  const bool runEnabled = high ? canRun && card.DangerAck : canRun && (level == "L0" || level == "L1");
  const action actions[] = {
      {"ai-copy", "复制", &theme::IconCopy, kAIActionPlain, intact && bool(cb.OnCopyCommand)},
      {"ai-insert", "填入", &theme::IconTerminal, kAIActionPlain, runnable && bool(cb.OnInsertCommand)},
      {"ai-run", "执行", &theme::IconPlay, high ? kAIActionDanger : kAIActionPlain, runEnabled},
  };
  float total = 0;
  // Each button adds its width and a gap of 6, one gap too many, which the next line gives back.
  // Three buttons of 60 total 198, so in a row of 300 they start at 108 and end exactly at 300.
  for (const auto& a : actions) total += aiActionWidth(f, a.label, a.icon, a.variant) + 6;
  float ax = x + w - total + 6;
  if (ax < x) ax = x;
  for (const auto& a : actions) {
    const float aw = aiActionWidth(f, a.label, a.icon, a.variant);
    // The half pixel absorbs float rounding; without it the right-aligned last button could drop
    // to a new row although it fits.
    if (ax + aw > x + w + 0.5f) {
      ax = x;
      y += controlSize(f, 30) + 6;
    }
    auto b = aiAction(f, a.key, a.label, a.icon, a.variant, !a.enabled, p, ImVec2(ax, y), 0,
                      std::string(a.label) + " " + level);
    if (b.clicked && a.enabled) {
      const std::string cmd = card.Command;
      if (std::string_view(a.key) == "ai-copy") {
        cb.OnCopyCommand(cmd);
      } else if (std::string_view(a.key) == "ai-insert") {
        cb.OnInsertCommand(cmd);
      } else {
        // The acknowledgement goes with the run and is spent by it.
        const aiCardAck ack{card.DangerAck, card.review};
        // The copy is taken before the tick is cleared, so the callback still sees it set, while a
        // second run needs a new tick.
        if (high) card.DangerAck = false;
        if (cb.OnRunCard)
          cb.OnRunCard(cmd, card.Risk, ack);
        else
          cb.OnRunCommand(cmd, card.Risk);
      }
    }
    ax += aw + 6;
  }
  y += controlSize(f, 30) + pad;
  dl->ChannelsSetCurrent(kLayerCard);
  dl->AddRectFilled(pos, ImVec2(pos.x + width, y), Col(p.Dock), 8);
  dl->AddRect(pos, ImVec2(pos.x + width, y), Col(p.BorderSubtle), 8);
  dl->ChannelsSetCurrent(kLayerContent);
  if (own) dl->ChannelsMerge();
  if (f.Registry)
    f.Registry->Elements.push_back(
        ElementRecord{key, pos, ImVec2(pos.x + width, y), false, 1, false, false, card.Command});
  ImGui::PopID();
  return y - pos.y;
}

void renderAIConversation(Frame& f, AICopilotState& st, ImVec2 min, ImVec2 max, const copilotCallbacks& cb) {
  const Palette& p = cb.Palette;
  ImDrawList* outer = f.DL();
  outer->AddRectFilled(min, max, Col(p.SubSheet));
  outer->AddLine(min, ImVec2(max.x, min.y), Col(p.BorderSubtle));
  // Decided from the last frame's values before new text is laid out. Read after layout, a reply
  // that has just grown would look as if the user had scrolled away from its end.
  const bool follow = st.Scroll.Offset >= st.Scroll.Max;
  ImGui::SetCursorScreenPos(min);
  // The child starts exactly at `min`; the inset of 12 on each side is applied by hand below and
  // makes up the 24 taken off the width.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("ai-conversation", ImVec2(max.x - min.x, std::max(0.0f, max.y - min.y)), false,
                        ImGuiWindowFlags_NoSavedSettings)) {
    const ImVec2 o = ImGui::GetCursorScreenPos();
    // A visible scrollbar takes its width from the text, so messages do not run under it.
    const float scrollbar = ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0;
    const float x = o.x + 12, w = max.x - min.x - 24 - scrollbar;
    float y = o.y + 12;
    if (needsModelSetup(st, cb)) {
      // Measured first because the fill must be drawn before the text: no channels are split here,
      // so later drawing lies on top.
      const float h = renderAISetupCard(f, cb.OnOpenSettings, p, ImVec2(x, y), w, false);
      f.DL()->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), Col(p.Island), 8);
      y += renderAISetupCard(f, cb.OnOpenSettings, p, ImVec2(x, y), w, true);
    } else {
      std::vector<std::string> ids;
      bool anyStreaming = false;
      for (auto& m : st.Messages) {
        ids.push_back(m.ID);
        // Counts this ID among those seen so far, itself included: a, b, a gives 1, 1, 2. Messages
        // that share an ID thus keep separate widget keys.
        const int occ = int(std::count(ids.begin(), ids.end(), m.ID));
        y += renderAIChatMessage(f, aiItemKey{m.ID, occ}.Key("ai-msg-"), m, cb, ImVec2(x, y), w) + kGap;
        anyStreaming = anyStreaming || m.Streaming;
      }
      // Covers the time when a reply is awaited but no message is streaming yet; after that the
      // message shows its own progress.
      if (st.Streaming && !anyStreaming) y += renderAIProgress(f, "ai-awaiting", "正在等待回复…", p, ImVec2(x, y)).y;
    }
    // The messages are placed by hand, so one dummy item of the full height tells ImGui how far
    // the child can scroll. Scrolling to its bottom edge then shows the end of the conversation.
    ImGui::SetCursorScreenPos(o);
    ImGui::Dummy(ImVec2(1, y - o.y + 4));
    if (follow) ImGui::SetScrollHereY(1.0f);
    st.Scroll.Offset = follow ? FLT_MAX : ImGui::GetScrollY();
    st.Scroll.Max = ImGui::GetScrollMaxY();
    // Reaching the end by hand makes Offset equal to Max, which the next frame reads as following
    // again.
    if (!follow && st.Scroll.Offset >= st.Scroll.Max) st.Scroll.Offset = st.Scroll.Max;
  }
  // ImGui wants EndChild even when BeginChild returned false, so it stands outside the if.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  if (f.Registry) f.Registry->Elements.push_back(ElementRecord{"ai-conversation", min, max, false, 1, false, false, ""});
}

// Lays out the whole panel between min and max. It compares with shownOpen to find the first open
// frame, and that is when the composer's input is asked to take the keyboard.
void renderAICopilot(Controller& c, Frame& f, ImVec2 min, ImVec2 max, const copilotCallbacks& cb) {
  auto& st = copilotState(c).AICopilot;
  // The first frame drawn open: the composer's input takes the keyboard.
  copilotState(c).focusInput = !copilotState(c).shownOpen;
  const Palette& p = cb.Palette;
  const float width = max.x - min.x;
  const float x = min.x + kPad, w = width - 2 * kPad;
  float y = min.y + 12;
  // Header row 1.
  const float row = controlSize(f, 30);
  f.Icon(theme::IconSparkles, ImVec2(x + 8, y + row / 2), 16, p.Accent);
  // The header is placed from the right: close button, then clear button, and the title is clipped
  // to what is left.
  const float closeX = min.x + width - kPad - row;
  const float clearW = aiActionWidth(f, "清空对话", &theme::IconTrash, kAIActionPlain);
  f.TextClipped(ImVec2(x + 24, textTop(f, y + row / 2, 14.5f)), "AI 运维副驾", 14.5f, p.TextPrimary,
                closeX - clearW - 8 - (x + 24), false, 600);
  const bool canClear = !st.Messages.empty() && !st.Streaming && cb.OnClear;
  if (aiAction(f, "ai-clear", "清空对话", &theme::IconTrash, kAIActionPlain, !canClear, p,
               ImVec2(closeX - 6 - clearW, y))
          .clicked &&
      canClear)
    cb.OnClear();
  // Only the flag changes here; syncAICopilotOpen notices it and does the closing work.
  if (closeButton(f, "ai-close", "关闭 AI 副驾", 30, p, ImVec2(closeX, y)).clicked) c.AICopilotOpen = false;
  y += row + 8;
  // Header row 2.
  const float badgeW =
      cb.ActiveProfile ? std::min(144.0f, f.Measure(aiModelBadgeText(*cb.ActiveProfile), 11, true).x + 12)
                       : aiActionWidth(f, "未配置模型", &theme::IconSliders, kAIActionPlain);
  // The badge gets its width first and the session label the rest, but at least 40.
  const float labelW = std::max(40.0f, w - badgeW - 8);
  const float lh = renderAISessionLabel(f, cb.SessionTitle, cb.HasActiveSession, p, ImVec2(x, y), labelW);
  const ImVec2 badge = renderAIModelBadge(f, cb.ActiveProfile, cb.OnOpenSettings, p, ImVec2(x + w - badgeW, y));
  y += std::max(lh, badge.y) + 10;
  // The close button may have cleared the flag above; nothing more is drawn or sent for a closed
  // panel.
  if (!c.AICopilotOpen) return;
  if (cb.ActiveProfile) y += renderAICopilotSkills(f, st, cb, ImVec2(x, y), w) + 10;
  // The composer stays while a reply is streaming even if the profile has gone, because it holds
  // the stop button.
  const bool composer = cb.ActiveProfile || st.Streaming;
  // The composer is fixed to the bottom edge and the conversation takes the space between.
  // Clamping its lower edge to y keeps the height from turning negative in a low window.
  const float ch = composer ? composerHeight(f, st, w) : 0;
  renderAIConversation(f, st, ImVec2(min.x, y), ImVec2(max.x, std::max(y, max.y - ch)), cb);
  if (composer) renderAICopilotComposer(c, f, st, cb, ImVec2(min.x, max.y - ch), width);
}

void RenderAICopilotWing(Controller& c, Frame& f, ImVec2 min, ImVec2 max, const copilotCallbacks& cb) {
  if (!c.AICopilotOpen) return;
  const Palette& p = cb.Palette;
  ImDrawList* dl = f.DL();
  dl->AddRectFilled(min, max, Col(p.Island));
  dl->AddLine(min, ImVec2(min.x, max.y), Col(p.BorderSubtle));
  if (f.Registry) f.Registry->Elements.push_back(ElementRecord{"ai-copilot-wing", min, max, false, 1, false, false, ""});
  // Intersected with the current clip rectangle, so a panel taller than its area does not paint
  // over its surroundings.
  dl->PushClipRect(min, max, true);
  renderAICopilot(c, f, min, max, cb);
  dl->PopClipRect();
}

// Shows the same panel in a modal shell. Its local `open` gathers the shell's own closing, the
// shortcut and the header's button, and is written back to the controller at the end.
void RenderAICopilotSheet(Controller& c, Frame& f, const copilotCallbacks& cb) {
  if (!c.AICopilotOpen) return;
  auto& st = copilotState(c).AICopilot;
  const Palette& p = cb.Palette;
  bool open = true;
  renderModalShell(
      f, &open, 480, p,
      [&](float width) {
        // The shortcut that opened the sheet in this frame does not close it.
        if (!ImGui::IsWindowAppearing() && ctrlShiftKey(SDL_SCANCODE_A, false)) open = false;
        if (cb.openInline && ctrlKey(SDL_SCANCODE_I, false)) cb.openInline();
        const ImVec2 o = ImGui::GetCursorScreenPos();
        float height = std::min(720.0f, f.Height - 24);
        // Adds up the panel's parts above the card, the card measured without drawing, and 36 for
        // the space around it. The 24 off the width matches the conversation's two insets.
        if (needsModelSetup(st, cb)) {
          // The setup card at its natural height under the header.
          height = 12 + controlSize(f, 30) + 8 + 30 + 10 + renderAISetupCard(f, nullptr, p, o, width - 24, false) + 36;
        }
        if (f.Registry)
          f.Registry->Elements.push_back(
              ElementRecord{"ai-copilot-sheet", o, ImVec2(o.x + width, o.y + height), false, 1, false, false, ""});
        renderAICopilot(c, f, o, ImVec2(o.x + width, o.y + height), cb);
        if (!c.AICopilotOpen) open = false;
        // The panel moved the cursor while drawing, so it goes back to the origin and a dummy
        // claims the full size for the shell.
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, height));
      },
      "AI 运维副驾");
  if (!open) c.AICopilotOpen = false;
}

// Runs once a frame, after the panel. Comparing with the last state makes closeAICopilot run once
// per closing, whichever path cleared the flag. Called before the panel, it would set shownOpen
// too early and the input would miss its first focus.
void syncAICopilotOpen(Controller& c) {
  auto& st = copilotState(c);
  // Opening the settings dialog drops a pending confirmation.
  if (c.SettingsOpen) assistantState(c).confirm.reset();
  if (st.shownOpen && !c.AICopilotOpen) closeAICopilot(c);
  st.shownOpen = c.AICopilotOpen;
}

// Builds the panel's data and callbacks for the current state. The lambdas keep a pointer to the
// controller and the result points into its copilot state, so neither may outlive the controller.
copilotCallbacks aiCopilotCallbacks(Controller& c, const Palette& p) {
  auto& st = copilotState(c);
  copilotCallbacks cb;
  cb.Palette = p;
  // The profile is stored in the state because the callbacks hold a pointer to it; the next call
  // replaces it, so the result should not be kept across calls. Name and model are switched to
  // display form on this copy.
  st.viewProfile = usableAIProfile(c);
  if (st.viewProfile) {
    st.viewProfile->Name = aiDisplay(c, st.viewProfile->Name);
    st.viewProfile->Model = aiDisplay(c, st.viewProfile->Model);
    cb.ActiveProfile = &*st.viewProfile;
  }
  auto tab = c.ActiveSession();
  cb.SessionTitle = aiSessionTitle(c);
  // The run callbacks capture this target by value. A command is therefore requested for the
  // session that was active when the callbacks were built, even if another one is active by then.
  const aiCommandTarget target = aiTarget(c);
  cb.HasActiveSession = bool(target.term);
  if (tab) {
    aiEditorInfo ed;
    // Without a hook the editor info keeps its defaults.
    if (auto& hook = assistantState(c).editorContext) ed = hook(tab, false);
    cb.HasActiveEditor = ed.hasEditor;
    // An error to attach is the session's own, a file transfer error, or a failed save that left a
    // message in an open editor.
    cb.HasTerminalError =
        !tab->ErrorMsg.empty() || !ed.sftpError.empty() || (ed.hasEditor && ed.saveError && !ed.statusMsg.empty());
  }
  cb.AutoRunReadOnly = autoRunReadOnly(c);
  Controller* cp = &c;
  cb.OnSend = [cp](const std::string& text, bool t, bool fl, bool e) { SendAIChatAsync(*cp, text, t, fl, e); };
  cb.OnRunSkill = [cp](const safety::OpsSkill& s) { RunAISkill(*cp, s); };
  cb.OnStop = [cp] { stopAIChat(*cp); };
  cb.OnClear = [cp] { clearAIChat(*cp); };
  cb.OnInsertCommand = [cp](const std::string& cmd) { InsertAICommand(*cp, cmd); };
  cb.OnRunCommand = [cp, target](const std::string& cmd, const safety::RiskAssessment& r) {
    // This path has no acknowledgement to pass, so an empty one goes with the request.
    requestAICommand(*cp, target, cmd, r, {});
  };
  cb.OnRunCard = [cp, target](const std::string& cmd, const safety::RiskAssessment& r, const aiCardAck& ack) {
    requestAICommand(*cp, target, cmd, r, ack);
  };
  cb.OnCopyCommand = [cp](const std::string& cmd) {
    ImGui::SetClipboardText(aiDisplay(*cp, cmd).c_str());
    cp->PushToast(ToastKind::Success, "命令已复制");
  };
  cb.OnOpenSettings = [cp] {
    // A registered hook takes over opening the settings; otherwise the dialog is opened and then
    // turned to its AI page.
    if (auto& open = assistantState(*cp).openSettings) {
      open();
    } else {
      cp->OpenSettings();
      cp->SettingsPage = SettingsPageKey::AI;
    }
  };
  cb.OnClose = [cp] { closeAICopilot(*cp); };
  cb.display = [cp](std::string_view t) { return aiDisplay(*cp, t); };
  cb.target = target;
  // Inline mode needs an active session in the main window and no settings dialog open; otherwise
  // the request does nothing.
  cb.openInline = [cp] {
    auto s = cp->ActiveSession();
    if (s && !cp->SettingsOpen && inMainWindow(s)) cp->AIInlineOpen = true;
  };
  return cb;
}

void renderAICommandConfirm(Controller& c, Frame& f, const Palette& p) {
  auto& st = assistantState(c);
  if (!st.confirm) return;
  // A confirmation holds only for the situation it was raised in. If settings open, the target
  // changes or the command can no longer be shown, it is dropped before the dialog is drawn.
  if (c.SettingsOpen || !(aiTarget(c) == st.confirm->target) || !aiCommandVisible(c, st.confirm->cmd)) {
    st.confirm.reset();
    return;
  }
  // A copy, because st.confirm is reset before the command is sent; a reference would dangle by
  // then.
  const pendingAICommand pending = *st.confirm;
  bool open = true;
  bool run = false;
  renderModalShell(
      f, &open, 480, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        const float x = o.x + 18, w = width - 36;
        float y = o.y + 18;
        f.Text(ImVec2(x, y), "确认执行命令", 15, p.TextPrimary, false, 600);
        y += f.Measure("Ag", 15).y + 8;
        const auto& tab = pending.target.tab;
        const std::string name = tab ? displaySessionName(tab->ConnCfg, tab->Title, c.PrivacyMask) : std::string();
        y += renderAISessionLabel(f, aiDisplay(c, name), true, p, ImVec2(x, y), w) + 6;
        y += renderAIRiskBadge(f, p, pending.risk, ImVec2(x, y)).y + 12;
        const float bodyMax = dialogBodyMaxHeight(f, 148);
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        // The block reports its height only by being drawn, so it is drawn once far off screen to
        // size the scrolling area.
        const float codeH = renderAICodeBlock(f, pending.cmd, p, ImVec2(-10000, -10000), w);
        // A long command scrolls inside the child instead of pushing the footer out of the window.
        const float bodyH = std::min(codeH, bodyMax);
        if (ImGui::BeginChild("ai-confirm-command", ImVec2(w, bodyH), false, ImGuiWindowFlags_NoSavedSettings)) {
          const ImVec2 co = ImGui::GetCursorScreenPos();
          renderAICodeBlock(f, pending.cmd, p, co, w - (ImGui::GetScrollMaxY() > 0 ? 10 : 0));
          ImGui::Dummy(ImVec2(1, codeH));
        }
        ImGui::EndChild();
        y += bodyH + 14;
        renderTaskFooter(
            f,
            [&](ImVec2 a, ImVec2 b) {
              // Running a command is the dangerous answer: Enter cancels
              // until the focus is moved to "确认执行".
              const DialogButtonKeys cancelKeys = dialogButtonKeys(true);
              const auto cancel = aiAction(f, "ai-confirm-cancel", "取消", nullptr, kAIActionPlain, false, p,
                                           ImVec2(a.x, (a.y + b.y) / 2 - controlSize(f, 30) / 2));
              renderFocusRing(f, p, "ai-confirm-cancel", cancelKeys.focused, cancel.min, cancel.max);
              if (cancel.clicked || cancelKeys.activated) open = false;
              const DialogButtonKeys runKeys = dialogButtonKeys(false);
              const float rw = aiActionWidth(f, "确认执行", nullptr, kAIActionPrimary);
              const auto go = aiAction(f, "ai-confirm-run", "确认执行", nullptr, kAIActionPrimary, false, p,
                                       ImVec2(b.x - rw, (a.y + b.y) / 2 - controlSize(f, 30) / 2));
              renderFocusRing(f, p, "ai-confirm-run", runKeys.focused, go.min, go.max);
              // Cancel is handled first and clears `open`, so if both answers arrive in one frame
              // the command does not run.
              if ((go.clicked || runKeys.activated) && open) {
                run = true;
                open = false;
              }
            },
            p, ImVec2(o.x, y), width);
        y += taskFooterHeight(f);
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      "确认执行命令");
  // The confirmation is cleared before sending, so one answer sends the command once.
  if (!open) st.confirm.reset();
  if (run) sendAICommand(c, pending.target, pending.cmd, {}, pending.risk);
}

}  // namespace workspace
