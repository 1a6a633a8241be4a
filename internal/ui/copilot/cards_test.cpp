/*
 * Checks how reply text turns into command cards and when a command still counts as intact.
 * Replies go through ExtractShellCommands, or through ParseMarkdown and aiShellFence directly, so
 * the parsed blocks and the cards can be compared. Most cases sit in tables that a loop walks,
 * printing the case's name or command when an expectation fails. No controller or window is
 * needed.
 */
#include <gtest/gtest.h>

#include "internal/ui/copilot/copilot.h"
#include "internal/ui/copilot/markdown.h"

namespace workspace {
namespace {

// Keeps just the command text, in card order, so a case can state its whole result as one list.
std::vector<std::string> commands(std::string_view reply) {
  std::vector<std::string> out;
  for (const auto& c : ExtractShellCommands(reply)) out.push_back(c.Command);
  return out;
}

TEST(CopilotCards, FencesThatBecomeCards) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> want;
  };
  // An empty list means the reply must give no card. The NUL case passes its length because
  // building a string from a plain literal would stop at the NUL: 6 bytes of opening line, 5 of
  // content and 4 of closing line make 15.
  const Case cases[] = {
      {"bash and console", "看看：\n\n```bash\nuptime\n```\n\n```console\n$ uptime\n```\n", {"uptime"}},
      {"same command twice", "```sh\ndf -h\n```\n再来：\n```shell\ndf -h\n```\n", {"df -h"}},
      {"two commands", "```\nfree -m\n```\n\n```zsh\nps aux\n```\n", {"free -m", "ps aux"}},
      {"open at the end", "```bash\nrm -rf /tmp/x\n", {}},
      {"open after blank lines", "```bash\nls\n\n\n", {}},
      {"blank lines trimmed, indentation kept", "```bash\n\n  for f in *; do\n    echo $f\n  done\n\n```\n",
       {"  for f in *; do\n    echo $f\n  done"}},
      {"upper-case info", "```PowerShell\nGet-Process\n```\n", {"Get-Process"}},
      {"python is no shell", "```python\nprint(1)\n```\n", {}},
      {"info with more words", "```bash title=x\nls\n```\n", {}},
      {"empty fence", "```bash\n```\n", {}},
      {"only blanks", "```bash\n   \n\n```\n", {}},
      {"tilde fence", "~~~sh\nid\n~~~\n", {"id"}},
      {"short closing run keeps it open", "````sh\nls\n```\n", {}},
      {"longer closing run closes", "```sh\nls\n`````\n", {"ls"}},
      {"in a block quote", "> ```sh\n> whoami\n> ```\n", {"whoami"}},
      {"in a list item", "1. 先看：\n   ```sh\n   hostname\n   ```\n2. 再看\n", {"hostname"}},
      {"fence opening a list item", "- ```sh\n  date\n  ```\n", {"date"}},
      {"indented code is no fence", "    ls -la\n", {}},
      {"NUL inside", std::string("```sh\nls\0x\n```\n", 15), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(c.reply), c.want) << c.name;
}

TEST(CopilotCards, IdsCountFromOneAndRiskIsRated) {
  auto cards = ExtractShellCommands("```sh\nuptime\n```\n```sh\nsystemctl restart nginx\n```\n```sh\nrm -rf /\n```\n");
  // Fatal on a mismatch, because the lines below index up to cards[2].
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].ID, "shell-1");
  EXPECT_EQ(cards[2].ID, "shell-3");
  EXPECT_EQ(cards[0].Risk.Level, "L0");
  EXPECT_EQ(cards[1].Risk.Level, "L1");
  EXPECT_TRUE(aiNeedsAck(cards[2].Risk));
  EXPECT_FALSE(cards[0].DangerAck);
  EXPECT_FALSE(cards[0].Executed);
}

TEST(CopilotCards, TheViewAndTheExtractionSeeTheSameBlocks) {
  const std::string reply = "# 标题\n\n段落 **粗体** 和 `code`。\n\n- 一\n- 二\n\n```sh\nuptime\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  auto doc = ParseMarkdown(reply);
  std::vector<std::size_t> fences;
  for (std::size_t i = 0; i < doc.Blocks.size(); i++)
    if (!aiShellFence(doc, i).empty()) fences.push_back(i);
  ASSERT_EQ(fences.size(), 1u);
  EXPECT_EQ(doc.Blocks[fences[0]].Kind, MDBlockKind::Code);
  EXPECT_EQ(doc.Blocks[0].Kind, MDBlockKind::Heading);
  EXPECT_EQ(doc.Blocks[0].Level, 1);
  ASSERT_GE(doc.Blocks.size(), 5u);
  // The text is compared without its markup: the asterisks and backquotes are gone. The bold word
  // is span 1 because the plain text before it is span 0.
  EXPECT_EQ(SpansText(doc.Blocks[1].Spans), "段落 粗体 和 code。");
  EXPECT_TRUE(doc.Blocks[1].Spans[1].Strong);
  EXPECT_EQ(doc.Blocks[2].ListMarker, 0);
  EXPECT_EQ(doc.Blocks[2].ListDepth, 1);
  EXPECT_EQ(doc.Blocks.back().Kind, MDBlockKind::TableRow);
  ASSERT_EQ(doc.Blocks.back().Cells.size(), 2u);
  EXPECT_EQ(SpansText(doc.Blocks.back().Cells[1]), "2");
  // An index past the last block must give an empty result, not a read out of range.
  EXPECT_EQ(aiShellFence(doc, 99), "");
}

TEST(CopilotGate, IntactCommands) {
  struct Case {
    std::string cmd;
    bool intact;
  };
  // A line feed is accepted, so a command may span lines, while carriage return, tab, escape and
  // DEL are refused. U+009B is refused both as its two UTF-8 bytes and as the lone byte 0x9b.
  // Redaction markers and mask bullets also make a command not intact.
  const Case cases[] = {
      {"ls -la", true},
      {"cd /srv\nls", true},
      {"echo [REDACTED:SECRET]", false},
      {"ssh \u2022\u2022\u2022@host", false},
      {"ls\r", false},
      {"ls\tx", false},
      {"echo \x1b[31m", false},
      {"echo \xc2\x9b", false},
      {"echo \x9b", false},
      {"echo \x7f", false},
      {"echo 你好", true},
  };
  for (const auto& c : cases) EXPECT_EQ(aiCommandIntact(c.cmd), c.intact) << c.cmd;
}

}  // namespace
}  // namespace workspace
