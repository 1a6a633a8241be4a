// The root view: palette and fonts of the frame, the telemetry target, the
// window-wide shortcuts, and the routing between top bar, side tray, stage
// (session, pop-out placeholder or hub), toasts, navigation sheet and modals.
#include <SDL_scancode.h>

#include <imgui.h>

#include <algorithm>
#include <map>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/keydrop.h"
#include "internal/ui/workspace/keys.h"
#include "internal/ui/workspace/shortcuts.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/aisettings/ai_settings.h"
#include "internal/ui/chooser/chooser.h"
#include "internal/ui/chooser/portal.h"
#include "internal/ui/chrome/topbar.h"
#include "internal/ui/copilot/views.h"
#include "internal/ui/hub/forwards/forwards.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/hub/hosts/host_views.h"
#include "internal/ui/chrome/systray.h"
#include "internal/ui/hub/keys/keys.h"
#include "internal/ui/importer/imports.h"
#include "internal/ui/dialogs/modal_layer.h"
#include "internal/ui/files/files.h"
#include "internal/ui/palette/palette.h"
#include "internal/ui/session/connect_dialogs.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/snippets/snippets.h"
#include "internal/ui/stage/stage_view.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/settings/settings.h"
#include "internal/ui/aiinline/aiinline.h"
#include "internal/ui/mcppage/mcppage.h"
#include "internal/ui/telemetry/telemetry.h"
#include "internal/ui/root/views.h"

namespace workspace {

using theme::Palette;

// The window's background: over the opaque chassis colour the wallpaper
// (fitted, at its opacity), the dim layer and the translucent chassis
// colour; without a wallpaper the chassis colour alone.
static void renderWallpaperLayer(Frame& f, ImDrawList* dl, const theme::WallpaperBitmap& wp, ImTextureID tex,
                                 const theme::BackdropConfig& bd, const Palette& opaque, const Palette& surface,
                                 bool dark) {
  const ImVec2 a(0, 0), b(f.Width, f.Height);
  if (wp && tex != nullptr && f.Width > 0 && f.Height > 0) {
    // A see-through wallpaper shows the chassis beneath it, not black.
    dl->AddRectFilled(a, b, Col(opaque.Chassis));
    auto alphaOf = [](float v) { return v <= 0 ? 0 : v >= 1 ? 255 : int(v * 255 + 0.5f); };
    const ImU32 tint = IM_COL32(255, 255, 255, alphaOf(bd.WallpaperOpacity));
    const float iw = float(wp->Width), ih = float(wp->Height), W = f.Width, H = f.Height;
    if (bd.WallpaperFit_ == "tile") {
      dl->PushClipRect(a, b, true);
      for (float y = 0; y < H; y += ih) {
        for (float x = 0; x < W; x += iw)
          dl->AddImage(tex, ImVec2(x, y), ImVec2(x + iw, y + ih), ImVec2(0, 0), ImVec2(1, 1), tint);
      }
      dl->PopClipRect();
    } else if (bd.WallpaperFit_ == "contain") {
      float u = std::min(W / iw, H / ih);
      ImVec2 p0((W - iw * u) / 2, (H - ih * u) / 2);
      dl->AddImage(tex, p0, ImVec2(p0.x + iw * u, p0.y + ih * u), ImVec2(0, 0), ImVec2(1, 1), tint);
    } else {
      float u = std::max(W / iw, H / ih);
      float sw = W / u, sh = H / u;
      ImVec2 uv0((iw - sw) / 2 / iw, (ih - sh) / 2 / ih), uv1(uv0.x + sw / iw, uv0.y + sh / ih);
      dl->AddImage(tex, a, b, uv0, uv1, tint);
    }
    const int dim = alphaOf(bd.WallpaperDim);
    if (dim > 0) dl->AddRectFilled(a, b, dark ? IM_COL32(0, 0, 0, dim) : IM_COL32(255, 255, 255, dim));
    dl->AddRectFilled(a, b, Col(surface.Chassis));
    // A scrim in the chassis colour where the picture would leave the
    // window's secondary text (tray labels, tabs) below 4.5:1; worked out
    // once per picture and setting.
    theme::WallpaperComposition comp{bd.WallpaperOpacity, float(dim) / 255.0f, dark, opaque.Chassis, surface.Chassis};
    static struct {
      const theme::WallpaperImage* image = nullptr;
      theme::WallpaperComposition comp;
      theme::Color text;
      float scrim = 0;
    } last;
    if (last.image != wp.get() || last.comp.opacity != comp.opacity || last.comp.dim != comp.dim ||
        last.comp.dark != comp.dark || !(last.comp.opaqueChassis == comp.opaqueChassis) ||
        !(last.comp.surfaceChassis == comp.surfaceChassis) || !(last.text == opaque.TextSecondary)) {
      last = {wp.get(), comp, opaque.TextSecondary, theme::WallpaperScrim(*wp, comp, opaque.TextSecondary)};
    }
    if (last.scrim > 0) dl->AddRectFilled(a, b, ColA(theme::WithAlpha(opaque.Chassis, 255), last.scrim));
    return;
  }
  dl->AddRectFilled(a, b, Col(surface.Chassis));
}

// The backdrop of one window: the configuration, the wallpaper of the tab on
// show (a remote tab's host or group may have its own) and the surface
// palette over it. Without native materials the window is solid; a wallpaper
// needs its layer to be loaded.
struct windowSurface {
  theme::BackdropConfig bd;
  theme::WallpaperBitmap wp;
  ImTextureID tex = nullptr;
  Palette surface;
};

static windowSurface windowSurfaceFor(Controller& c, Frame& f, const std::shared_ptr<WallpaperSlot>& slot,
                                      const SessionTabPtr& sess, const Palette& pal) {
  windowSurface ws;
  ws.bd = backdropConfig(c);
  const bool blurred = !c.reduceTransparency && theme::IsWindowBlur(ws.bd.Mode, theme::backdropPlatform());
  if (slot) {
    const bool remote = sess && !sess->IsLocal;
    std::string path = ws.bd.Mode == "wallpaper" && !c.reduceTransparency
                           ? theme::ResolveHostWallpaper(ws.bd, remote ? sess->ConnCfg.ID : "",
                                                         remote ? sess->ConnCfg.GroupName : "")
                           : std::string();
    ws.wp = wallpaperFor(c, slot, path, ws.bd.WallpaperBlur, ws.bd.WallpaperFit_ == "tile");
  }
  ws.tex = ws.wp && f.Assets && f.Assets->ImageTexture ? f.Assets->ImageTexture(ws.wp) : nullptr;
  ws.surface = pal.WithSurfaceOpacity(blurred || ws.tex != nullptr, ws.bd.ChassisOpacity, ws.bd.IslandOpacity);
  return ws;
}

// The island [ia, ib] under a window's stage: its shadow, its fill (glass over
// a wallpaper when chosen) and its border (the broadcast colour while
// broadcasting).
static void renderIslandPanel(ImDrawList* dl, ImVec2 ia, ImVec2 ib, const windowSurface& ws, const Palette& pal,
                              bool broadcast) {
  const float shY = pal.Dark ? 10 : 6;
  const bool glass = ws.tex != nullptr && ws.bd.GlassIsland;
  // Under an opaque island only the shadow's bottom edge shows (it is inset
  // at the sides and starts below the rounded top corners), so it is drawn
  // there alone: software GL would blend it under the whole island.
  const bool hidden = !glass && ws.surface.Island.A == 255;
  if (hidden) dl->PushClipRect(ImVec2(ia.x, ib.y - 16), ImVec2(ib.x, ib.y + shY), true);
  dl->AddRectFilled(ImVec2(ia.x + 2, ia.y + shY), ImVec2(ib.x - 2, ib.y + shY * 0.6f),
                    pal.Dark ? IM_COL32(0, 0, 0, 40) : IM_COL32(24, 24, 27, 10), 14);
  if (hidden) dl->PopClipRect();
  if (glass) {
    // Glass: the island tinted over the wallpaper at clarity 0.48, with a
    // faint sheen along its top.
    theme::Color tint = pal.Island;
    tint.A = std::uint8_t(255 * (1 - 0.48f) + 0.5f);
    dl->AddRectFilled(ia, ib, Col(tint), 14);
    dl->AddRectFilledMultiColor(ImVec2(ia.x + 14, ia.y + 1), ImVec2(ib.x - 14, ia.y + 40), IM_COL32(255, 255, 255, 18),
                                IM_COL32(255, 255, 255, 18), IM_COL32(255, 255, 255, 0), IM_COL32(255, 255, 255, 0));
  } else {
    dl->AddRectFilled(ia, ib, Col(ws.surface.Island), 14);
  }
  dl->AddRect(ia, ib, Col(broadcast ? pal.Vermilion : ws.surface.BorderIsland), 14, 0, broadcast ? 1.5f : 1.0f);
}

// The copilot's sheet and confirmation, and what it reads of the file panes.
static void InstallCopilot(Controller& c) {
  c.Hooks.modalSlots[ModalSlot::AICopilotSheet] = [&c](Frame& f, const Palette& p) {
    RenderAICopilotSheet(c, f, aiCopilotCallbacks(c, p));
  };
  c.Hooks.modalSlots[ModalSlot::AIConfirm] = [&c](Frame& f, const Palette& p) { renderAICommandConfirm(c, f, p); };
  auto& st = assistantState(c);
  st.openSettings = [&c] { OpenAISettingsPage(c); };
  // The AI settings' default profile, whole (its key is referred to by id).
  st.activeProfile = [&c]() -> std::optional<provider::ProviderProfile> {
    auto [profile, ok] = activeAIProfile(c);
    if (!ok) return std::nullopt;
    return profile;
  };
  st.editorContext = [](const SessionTabPtr& tab, bool withText) {
    aiEditorInfo e;
    if (!tab) return e;
    TabFiles& files = tabFiles(*tab);
    if (const auto& ed = files.Editor) {
      e.hasEditor = true;
      e.filePath = ed->FilePath;
      if (withText && ed->EditBuf) e.buffer = std::make_shared<const std::string>(ed->EditBuf->Text());
      e.saveError = ed->SaveError;
      e.statusMsg = ed->StatusMsg;
    }
    e.sftpError = sftpErrorOf(*tab);
    return e;
  };
}

void InstallFeatures(Controller& c) {
  InstallHostHooks(c);
  InstallFileChooser(c, PortalOpenFile);
  InstallDialogHooks(c);
  InstallFileHooks(c);
  InstallSettings(c);
  InstallAISettings(c);
  c.Hooks.modalSlots[ModalSlot::HostEditor] = [&c](Frame& f, const Palette& p) { renderHostDialogs(c, f, p); };
  c.Hooks.modalSlots[ModalSlot::FileChooser] = [&c](Frame& f, const Palette& p) { RenderFileChooser(c, f, p); };
  InstallSync(c);
  c.Hooks.wipeSyncSecrets = [&c] {
    if (c.Sync) c.Sync->SyncSettings.clearSyncDrafts();
  };
  InstallForwardHooks(c);
  InstallCommandPalette(c, PaletteCommands{
                               [&c] { toggleThemeFromBar(c); },
                               [&c] { SetPrivacyMask(c, !c.PrivacyMask); },
                               [&c] { OpenSyncSettingsPage(c); },
                               [&c] { SyncNowAsync(c); },
                           });
  InstallKeys(c);
  InstallTelemetry(c);
  InstallImports(c);
  InstallMCPSettingsPage(c);
  InstallCopilot(c);
  InstallAIInline(c);
  // An assistant send recorded in the audit log refreshes the MCP page's list.
  assistantState(c).auditAppended = [&c] {
    if (c.Hooks.auditRecorded) c.Hooks.auditRecorded();
  };
  // Key files dropped or picked on the keys page go through the import batch;
  // one that needs a passphrase opens the key dialog to finish.
  std::weak_ptr<Controller> weakCtl = c.weak_from_this();
  c.Hooks.handleDroppedKeyFiles = [weakCtl](const std::vector<std::string>& paths) {
    if (auto self = weakCtl.lock()) HandleDroppedKeyFiles(*self, paths);
  };
  c.Hooks.openKeyImport = [weakCtl](const std::string& name, const std::string& groupID, core::SecretBytes bytes) {
    auto self = weakCtl.lock();
    if (!self) return;
    KeyModalState st;
    st.ModeIdx = 1;
    st.Name = name;
    st.GroupID = groupID;
    st.PendingFileBytes = std::move(bytes);
    st.ErrorMsg = "请输入私钥口令完成导入";
    OpenKeyModal(*self, std::move(st));
  };
  c.Hooks.refreshTrayMenu = [weakCtl] {
    if (auto self = weakCtl.lock()) RefreshTrayMenu(*self);
  };
  // Opening the snippet drawer closes the hub pages' help popovers.
  InstallSnippets(c, [&c] {
    keysState(c).HelpPopoverKeys = false;
    forwardsState(c).HelpPopoverTunnel = false;
  });
}

void View(Controller& c, Frame& f) {
  // 1-2. Palette, fonts and zoom.
  const bool dark = c.isDark();
  const Palette pal = c.workspacePalette(dark);
  theme::ApplyPaletteWithFontFamily(f, c.uiFontFamily(), pal);
  f.theme.MonoFamily = c.terminalFont().Family;
  if (c.Prefs.UIZoom >= 0.8f && c.Prefs.UIZoom <= 1.5f) f.Zoom = c.Prefs.UIZoom;
  // 3. Session, backdrop and surface palette.
  auto sess = c.ActiveSession();
  const windowSurface ws = windowSurfaceFor(c, f, c.Desk ? c.Desk->wallpaper : nullptr, sess, pal);
  const theme::BackdropConfig& bd = ws.bd;
  const ImTextureID wpTex = ws.tex;
  const Palette& surface = ws.surface;
  // 4. Focus, width, tray.
  const bool focus = c.FocusMode && inMainWindow(sess);
  const float width = f.InFrame ? f.Width : 0;
  const bool narrow = width < kNarrowWidth;
  const bool trayShown = c.ShowWing && width >= kNarrowWidth && !focus;

  // 5. Root column.
  beginFullWindow(f, "workspace-root");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  renderWallpaperLayer(f, dl, ws.wp, wpTex, bd, pal, surface, pal.Dark);

  // 6. Drawer flag.
  bool& drawer = f.Local("compact-navigation", false);
  if (c.compactNavRequested) drawer = true;
  c.compactNavRequested = false;
  if (width >= kNarrowWidth || focus) drawer = false;
  // 7. Telemetry target: the active session while the side tray, the server
  // information dialog or the navigation sheet shows its numbers.
  c.visibleMetrics.store(sess && (trayShown || c.ServerInfoModalOpen || (narrow && drawer)) ? sess.get() : nullptr);

  // 8. Shortcuts (bound every frame; toggles ignore auto-repeat). A key the
  // user gave to the terminal goes there while a terminal has the keyboard;
  // a shortcut whose action does not apply leaves its key to the terminal
  // too (see WindowKeepsTerminalKey).
  c.NarrowLayout = narrow;
  const bool termKeys = sess && inMainWindow(sess) && c.StageMode != 2 && !ImGui::GetIO().WantTextInput;
  auto pressed = [&](WindowShortcut s, bool repeat) { return ShortcutPressed(c, s, repeat, termKeys); };
  if (ShortcutApplies(c, WindowShortcut::Palette, narrow) && pressed(WindowShortcut::Palette, true)) {
    c.CmdPaletteOpen = !c.CmdPaletteOpen;
    c.CmdPaletteCursor = 0;
  }
  if (pressed(WindowShortcut::Snippets, false)) toggleSnippetsModal(c, nullptr);
  // The sheet closes itself on the same keys while it is shown.
  if (pressed(WindowShortcut::Copilot, false) && !(c.AICopilotOpen && narrow)) ToggleAICopilot(c);
  if (ShortcutApplies(c, WindowShortcut::AIInline, narrow) && pressed(WindowShortcut::AIInline, false))
    toggleAIInline(c);
  syncAIInlineOpen(c);
  if (ShortcutApplies(c, WindowShortcut::Tray, narrow) && pressed(WindowShortcut::Tray, true)) {
    if (narrow)
      drawer = !drawer;
    else
      c.ShowWing = !c.ShowWing;
  }
  if (pressed(WindowShortcut::LocalShell, true)) OpenLocalShellTabAsync(c, c.Prefs.LocalDefaultDir);
  if (pressed(WindowShortcut::NewHost, true)) c.HostModalOpen = true;
  if (pressed(WindowShortcut::Settings, true)) c.OpenSettings();
  if (ShortcutApplies(c, WindowShortcut::Find, narrow) && pressed(WindowShortcut::Find, true)) toggleTermFind(c, sess);
  // Ctrl+S saves the file open in the editor (in a terminal it is XOFF).
  if (ShortcutApplies(c, WindowShortcut::Save, narrow) && pressed(WindowShortcut::Save, true))
    SaveActiveEditor(c, sess, false);
  if (ShortcutApplies(c, WindowShortcut::FocusMode, narrow) && pressed(WindowShortcut::FocusMode, false))
    c.toggleFocusMode();
  if (ShortcutApplies(c, WindowShortcut::PopOut, narrow) && pressed(WindowShortcut::PopOut, false)) c.Hooks.popOut(sess);
  if (ShortcutApplies(c, WindowShortcut::SplitSide, narrow) && pressed(WindowShortcut::SplitSide, false))
    SplitSessionPane(c, sess, SplitAxis::SideBySide);
  if (ShortcutApplies(c, WindowShortcut::SplitStacked, narrow) && pressed(WindowShortcut::SplitStacked, false))
    SplitSessionPane(c, sess, SplitAxis::Stacked);
  if (ShortcutApplies(c, WindowShortcut::PaneZoom, narrow) && pressed(WindowShortcut::PaneZoom, false))
    TogglePaneZoom(c, sess);
  if (focus && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) c.FocusMode = false;

  // 9. Children: top region.
  float top = 0;
  if (focus) {
    top = workspaceTopBarHeight(f.TitleBar, 18);
  } else if (narrow) {
    top = workspaceTopBarHeight(f.TitleBar, 52);
    renderCompactTopBar(c, f, surface, drawer, top);
  } else {
    top = workspaceTopBarHeight(f.TitleBar, 42);
    renderSeamlessTopBar(c, f, surface, top);
  }

  // Stage row.
  float x0 = 0;
  const float trayW = 220;
  if (trayShown) {
    float trayAlpha = f.Animate("tray-width", 1.0f, 200);
    renderRecessedTray(c, f, surface, ImVec2(0, top), ImVec2(trayW * trayAlpha, f.Height - 10));
    x0 = trayW * trayAlpha;
  } else {
    f.Animate("tray-width", 0.0f, 155);
  }
  ImVec2 ia(x0 + (trayShown ? 0 : 10), top), ib(f.Width - 10, f.Height - 10);
  // The copilot's wing takes the right end of the stage row.
  const bool wing = c.AICopilotOpen && !narrow;
  if (wing) ib.x -= kCopilotWingWidth;
  if (ib.x > ia.x + 4 && ib.y > ia.y + 4) {
    renderIslandPanel(dl, ia, ib, ws, pal, c.BroadcastMode && c.ActiveTabIdx > 0);
    dl->PushClipRect(ia, ib, true);
    if (sess) {
      if (inMainWindow(sess))
        renderSessionIsland(c, f, sess, surface, ia, ib);
      else
        renderDetachedPlaceholderIsland(c, f, sess, surface, ia, ib);
    } else {
      renderHubIsland(c, f, surface, ia, ib);
    }
    dl->PopClipRect();
  }
  if (wing) RenderAICopilotWing(c, f, ImVec2(ib.x, top), ImVec2(ib.x + kCopilotWingWidth, ib.y), aiCopilotCallbacks(c, surface));
  endFullWindow();

  // Toasts, navigation sheet, modals.
  renderToastOverlay(
      f, c.Toasts, [&c](const std::string& id) { c.DismissToast(id); }, pal);
  if (narrow && drawer) renderCompactNavigation(c, f, pal, drawer);
  renderAllModals(c, f, pal);
  syncAICopilotOpen(c);
}

void DetachedWindowContent(Controller& c, Frame& f, const SessionTabPtr& tab, const Palette& pal) {
  // One wallpaper slot per window on show: the host's own picture may differ
  // from the main window's.
  static std::map<std::string, std::shared_ptr<WallpaperSlot>> slots;
  std::erase_if(slots, [&](const auto& kv) { return !c.DetachedMap.contains(kv.first) && kv.first != tab->ID; });
  auto& slot = slots[tab->ID];
  if (!slot) slot = std::make_shared<WallpaperSlot>();
  const windowSurface ws = windowSurfaceFor(c, f, c.Desk ? slot : nullptr, tab, pal);
  beginFullWindow(f, "detached-root");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  renderWallpaperLayer(f, dl, ws.wp, ws.tex, ws.bd, pal, ws.surface, pal.Dark);
  const ImVec2 ia(10, std::max(10.0f, f.TitleBar.CaptionBottom)), ib(f.Width - 10, f.Height - 10);
  if (ib.x > ia.x + 4 && ib.y > ia.y + 4) {
    renderIslandPanel(dl, ia, ib, ws, pal, false);
    dl->PushClipRect(ia, ib, true);
    renderSessionIsland(c, f, tab, ws.surface, ia, ib, true);
    dl->PopClipRect();
  }
  endFullWindow();
  // The tab's own questions and dialogs (the modal layer's window part).
  if (c.Hooks.tabWindowModals) c.Hooks.tabWindowModals(f, pal, tab);
}

}  // namespace workspace
