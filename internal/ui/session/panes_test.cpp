/*
 * Checks the pane tree on bare leaves, then drives split, zoom, close and late installs on local
 * shell tabs that run real terminals. The shell tests share one path: make a temporary directory,
 * build a controller whose data lives inside it, open a tab there, act on the tab and close the
 * controller. The directory is declared before the controller, so it is destroyed after it. The
 * last tests reach through the same tab to themes, font size and the paste and link hooks.
 */
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"

#include <filesystem>
#include <random>

#include <SDL.h>
#include <gtest/gtest.h>

#include "internal/platform/localpty.h"

#include "internal/ui/workspace/controller.h"

namespace workspace {
namespace {

// Must be declared before the controller in a test: locals die in reverse order, so the directory
// outlives the controller pointer that uses it. The random suffix keeps parallel runs apart.
struct Dir {
  std::filesystem::path path;
  Dir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("velmora-panes-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~Dir() {
    // With an error code remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Returns none after a failed EXPECT, which does not stop the test, so callers must follow with
// ASSERT_TRUE. The data goes into a subdirectory because the shells are started in the directory
// itself.
std::shared_ptr<Controller> newController(const Dir& d) {
  auto c = NewController(core::Context::Background(), (d.path / "data").string());
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) return nullptr;
  return *c;
}

// A leaf without terminal and PTY is enough for the tree functions, which are checked here by id
// and shape.
std::unique_ptr<PaneNode> leaf(const std::string& id) { return NewLeafPane(id, nullptr, nullptr); }

// Leaf ids in the order AllLeaves gives, first child before second; an empty tree gives an empty
// list.
std::vector<std::string> ids(PaneNode* root) {
  std::vector<std::string> out;
  if (root)
    for (auto* l : root->AllLeaves()) out.push_back(l->ID);
  return out;
}

TEST(PaneTree, SplitRemoveAndRestoredArrangement) {
  auto root = leaf("a");
  // The split happens in place, so the root pointer stays valid but now names the branch
  // "a_branch", and the old leaf "a" has become its first child.
  ASSERT_TRUE(SplitLeaf(root.get(), "a", SplitAxis::SideBySide, leaf("b")));
  EXPECT_EQ(root->ID, "a_branch");
  EXPECT_TRUE(root->IsSplit);
  EXPECT_EQ(root->Pct, 50);
  EXPECT_EQ(ids(root.get()), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(SplitLeaf(root.get(), "a_branch", SplitAxis::Stacked, leaf("x")));  // branches are not leaves
  EXPECT_FALSE(SplitLeaf(root.get(), "nope", SplitAxis::Stacked, leaf("x")));
  ASSERT_TRUE(SplitLeaf(root.get(), "b", SplitAxis::Stacked, leaf("c")));
  // 30 differs from the 50 a new branch starts with, so the check after the removal can tell a
  // kept percentage from a fresh one.
  root->Right->Pct = 30;
  EXPECT_EQ(root->LeafCount(), 3);
  // Removing "a" replaces the root by its sibling subtree, which keeps its axis and percentage.
  auto [rest, removed] = removeLeafNode(std::move(root), "a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->ID, "a");
  EXPECT_EQ(rest->ID, "b_branch");
  EXPECT_EQ(rest->Axis, SplitAxis::Stacked);
  EXPECT_EQ(rest->Pct, 30);
  // An unknown id gives the whole tree back and no leaf. The tree was moved into the call, so from
  // here on it is reached through rest2.
  auto [rest2, none] = removeLeafNode(std::move(rest), "zzz");
  EXPECT_FALSE(none);
  EXPECT_EQ(ids(rest2.get()), (std::vector<std::string>{"b", "c"}));

  // Four restored panes form a 2x2 grid with the first pane top left.
  auto r = leaf("p1");
  // The panes fill by column, so the leaf order is not the order of adding: p1 beside p2, then p3
  // under p1, then p4 under p2.
  addRestoredPane(r.get(), leaf("p2"));
  addRestoredPane(r.get(), leaf("p3"));
  EXPECT_EQ(ids(r.get()), (std::vector<std::string>{"p1", "p3", "p2"}));
  EXPECT_EQ(r->Axis, SplitAxis::SideBySide);
  EXPECT_EQ(r->Left->Axis, SplitAxis::Stacked);
  addRestoredPane(r.get(), leaf("p4"));
  EXPECT_EQ(ids(r.get()), (std::vector<std::string>{"p1", "p3", "p2", "p4"}));
  EXPECT_EQ(r->Right->Axis, SplitAxis::Stacked);
}

TEST(LocalShellTab, SplitsUpToFourPanesZoomsAndCloses) {
  Dir d;
  auto c = newController(d);
  ASSERT_TRUE(c);
  auto tab = OpenLocalShellTab(*c, d.path.string());
  ASSERT_TRUE(tab);
  ASSERT_TRUE(tab->RootPane);
  ASSERT_TRUE(tab->Term);
  EXPECT_EQ(tab->LocalCWD, d.path.string());
  EXPECT_EQ(tab->Title, "本机终端");
  std::string first = tab->ActivePaneID;
  TogglePaneZoom(*c, tab);  // one pane: nothing
  EXPECT_TRUE(tab->ZoomedPaneID.empty());
  SplitSessionPane(*c, tab, SplitAxis::SideBySide);
  EXPECT_EQ(tab->RootPane->LeafCount(), 2);
  EXPECT_EQ(tab->RootPane->ID, first + "_branch");
  EXPECT_NE(tab->ActivePaneID, first);
  // The new pane is the second child and becomes active, and the tab's own terminal follows the
  // active pane.
  EXPECT_EQ(tab->Term, tab->RootPane->Right->Term);
  SplitSessionPane(*c, tab, SplitAxis::Stacked);
  SplitSessionPane(*c, tab, SplitAxis::Stacked);
  EXPECT_EQ(tab->RootPane->LeafCount(), 4);
  // Cleared first so that the front toast can only come from the refused fifth pane.
  c->Toasts.clear();
  SplitSessionPane(*c, tab, SplitAxis::SideBySide);
  EXPECT_EQ(tab->RootPane->LeafCount(), 4);
  ASSERT_FALSE(c->Toasts.empty());
  EXPECT_EQ(c->Toasts.front().Kind, ToastKind::Info);
  EXPECT_EQ(c->Toasts.front().Text, "单标签最多支持 4 个分屏");
  // Four panes give four terminals: the tab's own pointer shares the active leaf's terminal and is
  // not counted again.
  EXPECT_EQ(c->workspaceTerminals().size(), 4u);

  TogglePaneZoom(*c, tab);
  EXPECT_EQ(tab->ZoomedPaneID, tab->ActivePaneID);
  std::string zoomed = tab->ZoomedPaneID;
  // Holds the terminal past the removal of its leaf, so that it can still be asked whether it was
  // closed.
  auto zoomedTerm = tab->Term;
  ClosePaneInTab(*c, tab, zoomed);
  EXPECT_TRUE(tab->ZoomedPaneID.empty());
  EXPECT_EQ(tab->RootPane->LeafCount(), 3);
  EXPECT_TRUE(zoomedTerm->Closed());
  EXPECT_EQ(tab->Term, tab->ActiveLeaf()->Term);  // the first leaf took over
  // The list is taken once, so the loop relies on the remaining leaf nodes staying at their
  // addresses while their branches collapse. It starts at 1 to spare the first pane.
  auto leaves = tab->RootPane->AllLeaves();
  for (std::size_t i = 1; i < leaves.size(); i++) ClosePaneInTab(*c, tab, leaves[i]->ID);
  EXPECT_EQ(tab->RootPane->LeafCount(), 1);
  EXPECT_FALSE(tab->RootPane->IsSplit);
  // With its sibling gone each branch is replaced by what is left, so the root is the original
  // leaf again under its original id.
  EXPECT_EQ(tab->RootPane->ID, first);
  ClosePaneInTab(*c, tab, first);  // the last pane stays
  EXPECT_EQ(tab->RootPane->LeafCount(), 1);
  c->Close();
  EXPECT_TRUE(tab->Term->Closed());
}

TEST(LocalShellTab, LateSplitPanesAreRecheckedAndClosed) {
  Dir d;
  auto c = newController(d);
  ASSERT_TRUE(c);
  auto tab = OpenLocalShellTab(*c, d.path.string());
  ASSERT_TRUE(tab);
  // Makes a leaf with a live terminal, in the form a finished split hands to installSplitPane.
  auto makeLeaf = [&](const std::string& id) {
    auto t = widgets::Terminal::Create(buildTerminalOptions(*c, tab, nullptr, d.path.string()));
    EXPECT_TRUE(t);
    return NewLeafPane(id, *t, nullptr);
  };
  // This first pane stays in the tree throughout, so the refusal of the late pane below comes from
  // the limit and not from a missing source.
  const std::string src = tab->ActivePaneID;
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(installSplitPane(*c, tab, tab->ActivePaneID, SplitAxis::SideBySide, makeLeaf("p" + std::to_string(i))));
  // A fifth pane that was requested while the tree had fewer is refused and closed.
  auto late = makeLeaf("late");
  // The leaf is moved into the call, so its terminal is copied out beforehand to see that the
  // refusal closed it.
  auto lateTerm = late->Term;
  EXPECT_FALSE(installSplitPane(*c, tab, src, SplitAxis::Stacked, std::move(late)));
  EXPECT_TRUE(lateTerm->Closed());
  EXPECT_EQ(tab->RootPane->LeafCount(), 4);
  // A pane for a source pane that was closed meanwhile is closed too.
  ClosePaneInTab(*c, tab, "p2");
  // The tree is down to three panes here, so there is room; the missing source "p2" alone explains
  // the refusal.
  auto orphan = makeLeaf("orphan");
  auto orphanTerm = orphan->Term;
  EXPECT_FALSE(installSplitPane(*c, tab, "p2", SplitAxis::SideBySide, std::move(orphan)));
  EXPECT_TRUE(orphanTerm->Closed());
  // And a pane for a tab that is no longer open.
  auto gone = std::make_shared<SessionTab>();
  // This tab has a root and a matching source pane but was not added to the controller's sessions,
  // which leaves the closed tab as the reason for refusing.
  gone->RootPane = NewLeafPane("g", nullptr, nullptr);
  auto forGone = makeLeaf("x");
  auto forGoneTerm = forGone->Term;
  EXPECT_FALSE(installSplitPane(*c, gone, "g", SplitAxis::SideBySide, std::move(forGone)));
  EXPECT_TRUE(forGoneTerm->Closed());
  c->Close();
}

TEST(LocalShellTab, MissingDirectoryStartsAtHomeAndEmptyActivePaneMeansFirst) {
  Dir d;
  auto c = newController(d);
  ASSERT_TRUE(c);
  auto tab = OpenLocalShellTab(*c, (d.path / "gone").string());
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->LocalCWD, platform::HomeDirectory());
  SplitSessionPane(*c, tab, SplitAxis::SideBySide);
  // An empty id stands for the first leaf, and asking for the active leaf also writes the id it
  // found back into the tab.
  tab->ActivePaneID.clear();
  EXPECT_EQ(tab->ActiveLeaf()->ID, tab->RootPane->Left->ID);
  EXPECT_EQ(tab->ActivePaneID, tab->RootPane->Left->ID);
  c->Close();
}

TEST(TerminalAppearance, DerivedThemesCatalogueAndFontSize) {
  Dir d;
  auto c = newController(d);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Prefs.TermDarkScheme, "workspace");
  auto dark = c->terminalTheme(true);
  EXPECT_EQ(dark.Foreground, theme::RGB(0xF4F4F5));
  EXPECT_EQ(dark.Background, theme::RGB(0x18181B));
  EXPECT_EQ(dark.CursorText, theme::RGB(0x18181B));
  EXPECT_EQ(dark.Cursor, theme::RGB(0x2DD4BF));
  EXPECT_EQ(dark.Selection, theme::RGB(0x1D4744));
  EXPECT_EQ(dark.ANSI, widgets::LookupTheme("Catppuccin Mocha")->ANSI);
  auto light = c->terminalTheme(false);
  EXPECT_EQ(light.Foreground, theme::RGB(0x18181B));
  EXPECT_EQ(light.Background, theme::RGB(0xFAF9F5));
  EXPECT_EQ(light.Cursor, theme::RGB(0x0D655D));
  EXPECT_EQ(light.Selection, theme::RGB(0xBFD4CF));
  EXPECT_EQ(light.ANSI, widgets::LookupTheme("Catppuccin Latte")->ANSI);
  // A catalogue scheme is taken over whole, while the derived theme borrows just its ANSI colours
  // from one.
  c->Prefs.TermDarkScheme = "TokyoNight";
  EXPECT_EQ(c->terminalTheme(true), *widgets::LookupTheme("TokyoNight"));
  c->Prefs.TermDarkScheme = "Unknown Scheme";  // not loaded at start: the derived theme
  EXPECT_EQ(c->terminalTheme(true).Background, theme::RGB(0x18181B));

  auto tab = OpenLocalShellTab(*c, d.path.string());
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->Term->Font().Features, std::vector<std::string>{"tnum"});
  EXPECT_FLOAT_EQ(tab->Term->Font().LineHeight, 1.35f);
  EXPECT_FLOAT_EQ(tab->Term->MinContrast(), 4.8f);
  // Sizes are clamped: 40 becomes 28.5 and 10 becomes 10.5. At the upper end a zoom step still
  // reports true although the size stays.
  c->SetTerminalFontSize(40);
  EXPECT_FLOAT_EQ(c->Prefs.TermFontSize, 28.5f);
  EXPECT_FLOAT_EQ(tab->Term->Font().Size, 28.5f);
  EXPECT_TRUE(c->zoomTerminalFont(1, false));
  EXPECT_FLOAT_EQ(c->Prefs.TermFontSize, 28.5f);
  c->SetTerminalFontSize(10);
  EXPECT_FLOAT_EQ(c->Prefs.TermFontSize, 10.5f);
  // The reset gives 12.5, which the zoom key below raises by one step to 13.5.
  c->zoomTerminalFont(0, true);
  EXPECT_FLOAT_EQ(tab->Term->Font().Size, 12.5f);
  // The widget's zoom keys reach the workspace through the hook.
  tab->Term->HandleKey({SDL_SCANCODE_EQUALS, true});
  EXPECT_FLOAT_EQ(c->Prefs.TermFontSize, 13.5f);
  c->Close();
}

TEST(TerminalHooks, MultiLinePasteWaitsForConfirmation) {
  Dir d;
  auto c = newController(d);
  ASSERT_TRUE(c);
  auto tab = OpenLocalShellTab(*c, d.path.string());
  ASSERT_TRUE(tab);
  // False leaves the paste to the widget. One trailing line end is enough to hold the text back,
  // because the shell would run the line at once.
  EXPECT_FALSE(handleTerminalPaste(*c, tab, {{"text/plain", "echo one"}}));
  EXPECT_TRUE(handleTerminalPaste(*c, tab, {{"text/plain", "echo one\n"}}));
  ASSERT_TRUE(c->PendingPaste);
  EXPECT_EQ(c->PendingPaste->LineCount, 1);
  EXPECT_FALSE(c->PendingPaste->Dangerous);
  EXPECT_TRUE(handleTerminalPaste(*c, tab, {{"text/plain", "cd /\nrm -rf /\r\n"}}));
  EXPECT_EQ(c->PendingPaste->LineCount, 2);
  EXPECT_TRUE(c->PendingPaste->Dangerous);
  EXPECT_EQ(c->PendingPaste->Term, tab->Term);
  // A shell ends a line at a lone CR too: CR, CR LF and LF count alike.
  for (const auto& [text, lines] : std::vector<std::pair<std::string, int>>{
           {"echo one\r", 1}, {"a\rb\rc", 3}, {"a\r\nb\nc\r\r\n", 3}, {"a\r\rb", 3}}) {
    // Dropped before each case, so that a paste left from the previous one cannot satisfy the
    // check. Line ends at the very end add no line, but blank lines inside count: "a\r\rb" is a,
    // an empty line and b, so 3, while "a\r\nb\nc\r\r\n" is also 3.
    c->PendingPaste.reset();
    EXPECT_TRUE(handleTerminalPaste(*c, tab, {{"text/plain", text}})) << text;
    ASSERT_TRUE(c->PendingPaste);
    EXPECT_EQ(c->PendingPaste->LineCount, lines) << text;
  }
  // With confirmation off, even two lines go straight to the widget and nothing is left pending.
  c->Prefs.ConfirmMultilinePaste = false;
  c->PendingPaste.reset();
  EXPECT_FALSE(handleTerminalPaste(*c, tab, {{"text/plain", "a\nb"}}));
  EXPECT_FALSE(c->PendingPaste);
  // Web links are left to the widget, whatever the case of the scheme.
  EXPECT_FALSE(handleTerminalOpenLink(*c, tab, "HTTPS://example.com"));
  c->Close();
}

}  // namespace
}  // namespace workspace
