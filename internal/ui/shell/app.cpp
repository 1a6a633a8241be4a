#include "internal/ui/shell/app.h"

#include <malloc.h>

#include <SDL.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <atomic>
#include <bitset>
#include <cfloat>
#include <cmath>
#include <future>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "internal/platform/msgbox.h"
#include "internal/ui/kit/astral_fields.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/png.h"
#include "internal/ui/shell/appassets.h"
#include "internal/ui/shell/astralglyphs.h"
#include "internal/ui/shell/damage.h"
#include "internal/ui/shell/fontatlas.h"
#include "internal/ui/shell/input_slices.h"
#include "internal/ui/shell/partial_present.h"
#include "internal/ui/theme/glyphs.h"
#include "internal/ui/shell/window_geometry.h"
#include "internal/ui/shell/x11_errors.h"
#include "internal/ui/widgets/terminal/terminal.h"

namespace workspace {

const char* InterfaceCharacters() {
  return "·×–—‘’“”•…↑→↓↵−≤⋯●▸▾★❯、。一上下不与专且丢个中为主义了云互亚交产仅仍代令件任份会传位住体作使例依侧保信值做允先克入"
         "全公关兼内再冲凭出击分切列刚创初删到制刷前剪副功加务动勾包化匹半单卡危即历原去及发取变口可台史合同名后吗否含启"
         "告命和器回因"
         "图在地场址垂壁处复外多大太失夹始字存安完定容密导射将尚尾层屏巡工差已带平并广序库应底建开式弹强当录径待循志快"
         "态恢息成或户"
         "其他属所权繁者览然页「」篡参近"
         "手才打托执找折护拉拒择持指按换据排接握搜播操支收放故效敏数整文断新方无日旧时明是显景暗更替最有服未末本机材松板"
         "析染柔查标栏"
         "样格案桌检槽模次正此步段水求没法注活浅测消液淡深添演灾点照片版状独环现玻班理璃生用留登的盖目直看码砂确磨示私"
         "称移程空突窗"
         "立站端笔符第签算管箱粘系索级纯纸纹线组终给绝统继续维编缘置群背脱自至航色节若藏虚行表装要覆观解警认记许设访证"
         "诊试话询该说"
         "请读调败质贴赖超跃路跳身转轮辑输边过运返还这进远连退送选透通速道部配重钥链锁闭问闲队附限除险隆随隐障隧集需面顶"
         "项预频题驾验高截降"
         "默（），：？"
         // The palette's subtitles and the AI demo's texts.
         "情详逐"
         // The system's sentences as the window says them.
         "围寸尺范足达额"
         // The custom font slots' texts.
         "宽等衬载"
         // The sync views' texts.
         "均对比联浏册授期校网之写区增备撤销偏好知唯意"
         // The sync settings page and the conflict dialog.
         "决只域天寻我控桶每离秒缀象近邮零协议免费双"
         // The settings dialog's texts.
         "稍软捷键局青玉冰川鸢琥珀跟缩糊毛号小常规盘休眠助型审计哈希账于提供界阻止清从人缺少形颜十六种；起果减度壳浮岛"
         "填充裁铺满适遮罩感"
         // The forward rules' texts.
         "临停则办反向听如异承映暂暴监研类累绑被露"
         // The tray menu, the quit guard and dropped key files.
         "余修受常异弃拖捷改普暂条积"
         // The command palette and the host directory page.
         "以停另号型头实审客扫捷描暂框止清筛计账起车钮"
         // The AI copilot's texts.
         "优你具响块己影往忽思我技把报根每略简考视议述判它帮来游缓里！"
         // The remote-file engine.
         "修停就异弃改暂核绪被软"
         // The keys and vault page's texts.
         "两二储受境如异引拖拽暂积筛经绑致被误钟防静坏损错"
         // The telemetry views' texts.
         "于余供储剩占号国型境实延心性挂提暂构架核概流物盘硬磁累络能计识负迟逻采量钟长间"
         // The assistant's texts.
         "只评估协议结秒商"
         // The snippet drawer's texts.
         "但参我"
         // The remote-file views and their demo scenes.
         "僵双右天展布昨束死熔狗由秒结脚视门靠"
         // The import and backup dialogs, and their scenes' demo batch.
         "别源非署"
         // The importer's warnings and errors as the window says them.
         "像又套嵌总括携档白绕而那隔顺"
         // Routes, import texts, terminal settings and sync texts added since.
         "何八得懂推掩焦相获词"
         "也墙拼火答";
}

namespace {

// The toolkit's text fields edit 16-bit characters; a field guarded by the
// kit keeps characters above U+FFFF as stand-ins, and the clipboard carries
// them across for it: pasted text is encoded for the field, copied text
// decoded.
const char* (*g_backendGetClipboard)(void*) = nullptr;
void (*g_backendSetClipboard)(void*, const char*) = nullptr;

void guardFieldClipboard(ImGuiIO& io) {
  if (g_backendGetClipboard == nullptr) g_backendGetClipboard = io.GetClipboardTextFn;
  if (g_backendSetClipboard == nullptr) g_backendSetClipboard = io.SetClipboardTextFn;
  if (g_backendGetClipboard == nullptr || g_backendSetClipboard == nullptr) return;
  io.GetClipboardTextFn = [](void* user) -> const char* {
    const char* text = g_backendGetClipboard(user);
    if (text == nullptr || !workspace::HasAstral(text)) return text;
    static std::string encoded;
    encoded = workspace::EncodeForActiveField(text);
    return encoded.c_str();
  };
  io.SetClipboardTextFn = [](void* user, const char* text) {
    if (text == nullptr || !workspace::GuardedFieldActive()) return g_backendSetClipboard(user, text);
    const std::string decoded = workspace::DecodeForActiveField(text);
    g_backendSetClipboard(user, decoded.c_str());
  };
}

std::uint32_t g_wakeEvent = 0;

// The glyph cache's page as a GL texture of the current context; `epoch`
// counts the pages made and dropped.
AstralGlyphCache::TextureOps astralTextureOps(std::uint64_t* epoch) {
  AstralGlyphCache::TextureOps ops;
  ops.create = [epoch](int w, int h) -> void* {
    (*epoch)++;
    GLint last = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &last);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    const std::vector<std::uint8_t> clear(std::size_t(w) * h * 4, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear.data());
    glBindTexture(GL_TEXTURE_2D, GLuint(last));
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(tex));
  };
  ops.update = [](void* tex, int x, int y, int w, int h, const std::uint8_t* rgba) {
    GLint last = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &last);
    glBindTexture(GL_TEXTURE_2D, GLuint(reinterpret_cast<std::intptr_t>(tex)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glBindTexture(GL_TEXTURE_2D, GLuint(last));
  };
  ops.destroy = [epoch](void* tex) {
    (*epoch)++;
    const GLuint id = GLuint(reinterpret_cast<std::intptr_t>(tex));
    glDeleteTextures(1, &id);
  };
  return ops;
}

// The full atlas for the given stacks (with every character asked for so
// far), built off the UI thread; the loop is woken when it is ready.
std::future<FontAtlasBuild> fullAtlasLater(std::pair<std::string, std::string> stacks) {
  return std::async(std::launch::async, [stacks] {
    FontAtlasBuild full = buildFontAtlas(true, false, stacks.first, stacks.second);
    SDL_Event e{};
    e.type = g_wakeEvent;
    SDL_PushEvent(&e);
    return full;
  });
}

}  // namespace

class SDLMainWindow final : public Window {
 public:
  SDL_Window* win = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* ctx = nullptr;
  // A window of its own beside the main one (a pop-out): made and torn down
  // by the main loop between frames, never inside another window's frame.
  bool secondary = false;
  bool realized = false;
  WindowOptions opts;
  std::string title;
  bool wantFocus = false;
  // Files dropped since the last frame.
  std::vector<std::string> drops;
  // The full atlas being built for this window, and the main window's atlas
  // generation it follows.
  std::future<FontAtlasBuild> fullFonts;
  int atlasGeneration = 0;
  Frame frame;
  FrameAssets assets;
  GLuint iconTex = 0, logoTex = 0, fontTex = 0;
  // Characters above U+FFFF, in a texture of the window's GL context.
  std::unique_ptr<AstralGlyphCache> astral;
  std::function<void(Frame&)> view;
  std::function<void()> onClosed;
  std::function<bool()> closeRequest;
  std::atomic<bool> dirty{true};
  std::atomic<bool> destroyed{false};
  int settle = 3;
  // Input taken since the last frame, handed to the toolkit when the window
  // draws, in as many toolkit frames as its order needs (InputSliceEnds):
  // every event before a frame is handled by that frame, none is hidden by
  // a later one. Only the last of those frames is drawn.
  struct queuedInput {
    SDL_Event ev;
    std::string drop;  // a dropped file's path
  };
  std::vector<queuedInput> input;
  // Where the pointer is as the events handed over so far left it (the
  // toolkit's backend would read it as it is when the frame starts, not
  // where a click was made), and the buttons that went down since the last
  // toolkit frame (a press and its release may both be queued already).
  ImVec2 pointer{-FLT_MAX, -FLT_MAX};
  bool pointerKnown = false;
  Uint32 buttonsPressed = 0;
  // The keys the keyboard repeated since the last toolkit frame.
  std::bitset<workspace::kScancodes> keysRepeated;
  // What the input method is composing (pinyin before it becomes 你好),
  // drawn at the caret of the widget that takes typed text and never sent
  // anywhere; that widget (a field's id or a terminal), where its caret is
  // as the input method was last told, and whether a composition was seen
  // since it took the keys.
  std::string composition;
  const void* textOwner = nullptr;
  SDL_Rect imeRect{0, 0, 0, 0};
  // A window draws at most once per refresh of its display, as a swap that
  // waits for the display allows: where the swap does not wait (a virtual
  // display, software GL), output arriving faster (a terminal streaming)
  // would otherwise draw frames nobody sees, on the CPU that reads it.
  std::chrono::steady_clock::time_point lastFrame{};
  std::chrono::microseconds frameGap{15000};
  void learnFrameGap() {
    SDL_DisplayMode mode{};
    if (SDL_GetWindowDisplayMode(win, &mode) == 0 && mode.refresh_rate > 0)
      frameGap = std::chrono::microseconds(900000 / mode.refresh_rate);  // a little under one refresh
  }
  // While frames follow each other only because of work from outside (a
  // terminal's output streaming), with no input in the last few frames and
  // no animation, the window draws 20 a second: the change after a rest is
  // drawn at once, input is answered at the display's rate, and a stream
  // leaves the CPU to what reads it. With software GL every frame of a
  // streaming terminal redraws its whole area: at 20 rather than 30 a second
  // the rasteriser's share of a 100 MB stream falls by about a quarter.
  static constexpr std::chrono::microseconds kStreamGap{50000};
  std::chrono::steady_clock::time_point frameBefore{};
  int framesSinceInput = 0;  // counts down from 3 after an input event
  bool streaming() const {
    return framesSinceInput == 0 && !frame.Animating() && lastFrame - frameBefore < std::chrono::milliseconds(100);
  }
  // How long until the next frame may be drawn (zero: now).
  std::chrono::steady_clock::duration untilFrame(std::chrono::steady_clock::time_point now) const {
    const std::chrono::steady_clock::duration gap =
        streaming() ? std::max<std::chrono::steady_clock::duration>(frameGap, kStreamGap) : frameGap;
    return std::max(std::chrono::steady_clock::duration::zero(), lastFrame + gap - now);
  }
  // Marks the start of a frame (its cadence is measured from there).
  void startFrame(std::chrono::steady_clock::time_point at) {
    frameBefore = lastFrame;
    lastFrame = at;
    if (framesSinceInput > 0) framesSinceInput--;
  }
  // When the view asked to be drawn again although nothing changes before
  // then (a cursor's blink); max: never.
  std::chrono::steady_clock::time_point redrawAt = std::chrono::steady_clock::time_point::max();
  bool wantsFrame(std::chrono::steady_clock::time_point now) {
    return dirty || settle > 0 || frame.Animating() || now >= redrawAt;
  }
  // How long the loop may sleep for this window's next frame; max: until an
  // event comes.
  std::chrono::steady_clock::duration untilWanted(std::chrono::steady_clock::time_point now) const {
    if (dirty || settle > 0 || frame.Animating()) return untilFrame(now);
    if (redrawAt == std::chrono::steady_clock::time_point::max()) return std::chrono::steady_clock::duration::max();
    return std::max(untilFrame(now), redrawAt - now);
  }
  // Whether the window shows the last presented frame (if not, the next
  // frame is drawn whole whatever it shows), and how many frames were
  // presented. A frame whose draw lists equal the presented one's is not
  // drawn: the view ran, but the window already shows it.
  bool shown = false;
  std::uint64_t presented = 0;
  // The picture is kept in a framebuffer of the window's own (`canvas`; the
  // back buffer itself where partial presents work), and a frame draws again
  // only where its draw commands differ from those of the picture (`drawn`):
  // output in a terminal redraws the terminal's rectangle, not the window.
  // Textures made or dropped (`textureEpoch`) may change what unchanged
  // commands show, so the next frame is whole.
  std::vector<DrawnCommand> drawn;
  GLuint canvas = 0, canvasTex = 0;
  int canvasW = 0, canvasH = 0;
  // Set where a frame can put up only what it drew again; the window's back
  // buffer then holds the whole picture between frames (it is never
  // swapped) and is drawn into directly.
  std::unique_ptr<PartialPresent> partialPresent;
  // The drawable's size at the last present. The GL driver learns a new
  // window size only at a swap: until one, its back buffer keeps the old
  // size, and a partial present of the new one would put up pixels that
  // buffer lacks (the X server refuses it) or drawn at the old height.
  int presentW = 0, presentH = 0;
  std::uint64_t textureEpoch = 0, drawnEpoch = 0;
  // The framebuffer of `w` by `h`; true when it was made anew (nothing drawn in it).
  // Where partial presents work the back buffer itself keeps the picture and
  // frames are drawn straight into it: a canvas of the window's own would
  // cost a copy of every redrawn pixel into the back buffer (a converting
  // draw of the whole rectangle in software GL), so none is made.
  bool ensureCanvas(int w, int h) {
    if (canvasW == w && canvasH == h && (canvas != 0 || partialPresent)) return false;
    dropCanvas();
    if (!partialPresent) makeTarget(w, h, canvas, canvasTex);
    canvasW = w;
    canvasH = h;
    return true;
  }
  void dropCanvas() {
    if (canvas != 0) glDeleteFramebuffers(1, &canvas);
    if (canvasTex != 0) glDeleteTextures(1, &canvasTex);
    canvas = canvasTex = 0;
    canvasW = canvasH = 0;
    if (under != 0) glDeleteFramebuffers(1, &under);
    if (underTex != 0) glDeleteTextures(1, &underTex);
    under = underTex = 0;
    underCommands.clear();
  }
  // Under a redrawn rectangle, the picture of the commands before the first
  // one that changed (the window's backdrop and panels under a terminal),
  // kept from the frame that drew it: a frame that changes the same
  // commands again (a terminal's stream) copies it back instead of drawing
  // them again. It holds `underCommands` in pixels [ux0, ux1) × [uy0, uy1)
  // (rows from the top); none when `underCommands` is empty.
  GLuint under = 0, underTex = 0;
  std::vector<DrawnCommand> underCommands;
  int ux0 = 0, uy0 = 0, ux1 = 0, uy1 = 0;
  void ensureUnder() {
    if (under == 0) makeTarget(canvasW, canvasH, under, underTex);
  }
  // Whether the kept picture's rows run from the top (GL's row 0 is the
  // window's top row): so where frames are drawn into the back buffer, which
  // the window system keeps top row first. Copies between the two are then
  // plain row copies (in software GL a copy of memory instead of a draw of
  // the rectangle).
  bool underTopDown() const { return canvas == 0; }
  // A framebuffer drawing into a texture of `w` by `h` of its own, in the
  // window system's byte order (blue, green, red, alpha), so that copies
  // between it and the back buffer convert no pixels.
  static void makeTarget(int w, int h, GLuint& fb, GLuint& tex) {
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  // Copies pixels [x0, x1) × [y0, y1) (rows from the top) between framebuffers of the canvas's size, the first
  // holding its rows from the top when `fromTopDown`, the second when `toTopDown` (else from the bottom, as GL does).
  void copyRect(GLuint from, bool fromTopDown, GLuint to, bool toTopDown, int x0, int y0, int x1, int y1) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
    const int sy0 = fromTopDown ? y0 : canvasH - y1, sy1 = fromTopDown ? y1 : canvasH - y0;
    int dy0 = toTopDown ? y0 : canvasH - y1, dy1 = toTopDown ? y1 : canvasH - y0;
    if (fromTopDown != toTopDown) std::swap(dy0, dy1);  // mirrored
    glBlitFramebuffer(x0, sy0, x1, sy1, x0, dy0, x1, dy1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  // The main window has drawn its first frame (the full atlas is built after it).
  bool firstFrameDrawn = false;
  // An atlas with more glyphs is being built (captures wait for it).
  bool fontsLoading = false;
  ImFontAtlas* atlas = nullptr;
  std::shared_ptr<const void> atlasRanges;  // the ranges `atlas` was built from
  // The stacks of the atlas in use, or of the one being built.
  std::pair<std::string, std::string> atlasStacks;
  bool atlasFull = false;  // the full atlas (see buildFontAtlas)
  std::mutex capMu;
  std::vector<std::function<void(core::Result<std::string>)>> captures;
  UILoop* loop = nullptr;
  std::string geometryFile;
  int minW = 390, minH = 520;
  // A remembered maximised window created hidden is maximised when shown.
  bool maximizeOnShow = false;
  // Image textures, dropped once their image is gone.
  std::map<const theme::WallpaperImage*, std::pair<std::weak_ptr<const theme::WallpaperImage>, GLuint>> images;

  ImTextureID imageTexture(const theme::WallpaperBitmap& bmp) {
    for (auto it = images.begin(); it != images.end();) {
      if (it->second.first.expired()) {
        glDeleteTextures(1, &it->second.second);
        it = images.erase(it);
        textureEpoch++;
      } else {
        ++it;
      }
    }
    if (!bmp || bmp->Width <= 0 || bmp->Height <= 0) return nullptr;
    auto it = images.find(bmp.get());
    if (it == images.end()) {
      GLuint tex = 0;
      glGenTextures(1, &tex);
      glBindTexture(GL_TEXTURE_2D, tex);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, bmp->Width, bmp->Height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   bmp->Pixels.data());
      it = images.emplace(bmp.get(), std::make_pair(std::weak_ptr<const theme::WallpaperImage>(bmp), tex)).first;
      textureEpoch++;
    }
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(it->second.second));
  }

  // Remembers where the window was (its last normal geometry when maximised).
  void saveGeometry() {
    if (geometryFile.empty() || win == nullptr) return;
    WindowGeometry g;
    Uint32 flags = SDL_GetWindowFlags(win);
    if ((flags & SDL_WINDOW_SHOWN) == 0) return;  // never shown, or hidden to the tray
    g.Maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
    if (g.Maximized || (flags & SDL_WINDOW_MINIMIZED) != 0) {
      auto prev = LoadWindowGeometry(geometryFile, kMainWindowGeometryKey, minW, minH);
      if (!prev && !g.Maximized) return;
      if (prev) {
        bool maximized = g.Maximized;
        g = *prev;
        g.Maximized = maximized;
      } else {
        SDL_GetWindowPosition(win, &g.X, &g.Y);
        SDL_GetWindowSize(win, &g.Width, &g.Height);
      }
    } else {
      SDL_GetWindowPosition(win, &g.X, &g.Y);
      SDL_GetWindowSize(win, &g.Width, &g.Height);
    }
    (void)SaveWindowGeometry(geometryFile, kMainWindowGeometryKey, g);
  }

  void SetCloseRequest(std::function<bool()> fn) override { closeRequest = std::move(fn); }
  void Invalidate() override {
    dirty = true;
    if (g_wakeEvent != 0) {
      SDL_Event e{};
      e.type = g_wakeEvent;
      SDL_PushEvent(&e);
    }
  }
  void SetTitle(const std::string& t) override {
    title = t;
    if (win) SDL_SetWindowTitle(win, t.c_str());
  }
  void Show() override {
    if (win) {
      SDL_ShowWindow(win);
      if (maximizeOnShow) SDL_MaximizeWindow(win);
      maximizeOnShow = false;
    }
    Invalidate();
  }
  void Hide() override {
    if (win) SDL_HideWindow(win);
  }
  void Focus() override {
    if (win) {
      SDL_RestoreWindow(win);
      SDL_RaiseWindow(win);
    } else {
      wantFocus = true;
    }
  }
  bool Visible() const override { return win && (SDL_GetWindowFlags(win) & SDL_WINDOW_SHOWN) != 0; }
  bool Minimized() const override { return win && (SDL_GetWindowFlags(win) & SDL_WINDOW_MINIMIZED) != 0; }
  bool Destroyed() const override { return destroyed; }
  void Destroy() override {
    std::vector<std::function<void(core::Result<std::string>)>> pending;
    {
      std::lock_guard lock(capMu);
      if (destroyed.exchange(true)) return;
      pending.swap(captures);
    }
    for (auto& cb : pending) cb(core::Fail("window closed"));
    saveGeometry();
    if (secondary) {
      // The loop tears it down between frames; the closed notification
      // comes now.
      if (win) SDL_HideWindow(win);
      auto closed = std::move(onClosed);
      if (closed) closed();
      if (g_wakeEvent != 0) {
        SDL_Event e{};
        e.type = g_wakeEvent;
        SDL_PushEvent(&e);
      }
      return;
    }
    if (onClosed) onClosed();
    teardown();
  }
  // Frees the window's GL objects, its ImGui context and the window itself.
  void teardown() {
    if (win && gl) SDL_GL_MakeCurrent(win, gl);
    if (ctx) ImGui::SetCurrentContext(ctx);
    if (fullFonts.valid()) {
      FontAtlasBuild unused = fullFonts.get();
      IM_DELETE(unused.atlas);
    }
    if (fontTex) glDeleteTextures(1, &fontTex);
    fontTex = 0;
    dropCanvas();
    assets.Astral = nullptr;
    astral.reset();
    if (iconTex) glDeleteTextures(1, &iconTex);
    if (logoTex) glDeleteTextures(1, &logoTex);
    for (auto& [k, v] : images) glDeleteTextures(1, &v.second);
    images.clear();
    if (ctx) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplSDL2_Shutdown();
      ImGui::DestroyContext(ctx);
      ctx = nullptr;
    }
    if (atlas) IM_DELETE(atlas);
    atlas = nullptr;
    if (gl) SDL_GL_DeleteContext(gl);
    if (win) SDL_DestroyWindow(win);
    gl = nullptr;
    win = nullptr;
  }
  void CapturePNG(std::function<void(core::Result<std::string>)> done) override {
    {
      std::unique_lock lock(capMu);
      if (!destroyed) {
        captures.push_back(std::move(done));
        lock.unlock();
        Invalidate();
        return;
      }
    }
    done(core::Fail("window closed"));
  }

  void buildAssets(FontAtlasBuild fonts) {
    atlasStacks = {fonts.uiStack, fonts.monoStack};
    assets.UI = fonts.UI;
    assets.UIEm = fonts.UIEm;
    assets.UISmall = fonts.UISmall;
    assets.Mono = fonts.Mono;
    ImGui::GetIO().FontDefault = assets.UI;

    const int cell = fonts.cell, cols = fonts.cols, rows = fonts.rows;
    assets.IconIndex = std::move(fonts.iconIndex);
    glGenTextures(1, &iconTex);
    glBindTexture(GL_TEXTURE_2D, iconTex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, cell * cols, cell * rows, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 fonts.iconPixels.data());
    assets.IconTexture = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(iconTex));
    assets.IconCell = cell;
    assets.IconColumns = cols;
    assets.IconAtlasW = cell * cols;
    assets.IconAtlasH = cell * rows;
    if (!fonts.logoPixels.empty()) {
      glGenTextures(1, &logoTex);
      glBindTexture(GL_TEXTURE_2D, logoTex);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, fonts.logoSize, fonts.logoSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   fonts.logoPixels.data());
      assets.Logo = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(logoTex));
    }
    assets.ImageTexture = [this](const theme::WallpaperBitmap& bmp) { return imageTexture(bmp); };
    astral = std::make_unique<AstralGlyphCache>(astralTextureOps(&textureEpoch));
    astral->SetFonts(fonts);
    assets.Astral = astral.get();
    frame.Assets = &assets;
  }

  // The renderer's shader and buffers, made once per ImGui context. The
  // renderer would also make its own RGBA copy of the atlas, so it is shown
  // a small stand-in atlas for that and its texture is dropped: the window
  // uploads the real atlas itself (uploadFonts). The context's own atlas is
  // left as it was.
  void createDeviceObjects() {
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas* real = io.Fonts;
    ImFontAtlas standIn;
    standIn.Flags |= ImFontAtlasFlags_NoMouseCursors;
    io.Fonts = &standIn;
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = real;
  }

  // Uploads the current atlas as a one-channel texture whose texels are read
  // as white with the glyph's coverage as alpha (the renderer's shader
  // multiplies by the vertex colour), then frees the atlas's pixels.
  void uploadFonts() {
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    fonts->GetTexDataAsAlpha8(&px, &w, &h);
    if (fontTex) glDeleteTextures(1, &fontTex);
    GLint last = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &last);
    glGenTextures(1, &fontTex);
    glBindTexture(GL_TEXTURE_2D, fontTex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, px);
    glBindTexture(GL_TEXTURE_2D, GLuint(last));
    fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(fontTex)));
    fonts->ClearTexData();
  }

  // Puts a newly built atlas in place of the current one (between frames).
  void swapFonts(FontAtlasBuild fonts) {
    if (destroyed || fonts.atlas == nullptr) {
      if (fonts.atlas) IM_DELETE(fonts.atlas);
      return;
    }
    makeCurrent();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts = fonts.atlas;
    io.FontDefault = fonts.UI;
    uploadFonts();
    if (atlas) IM_DELETE(atlas);
    atlas = fonts.atlas;
    atlasRanges = fonts.ranges;
    assets.UI = fonts.UI;
    assets.UIEm = fonts.UIEm;
    assets.UISmall = fonts.UISmall;
    assets.Mono = fonts.Mono;
    if (astral) astral->SetFonts(fonts);
    atlasStacks = {fonts.uiStack, fonts.monoStack};
    atlasFull = fonts.full;
    ::malloc_trim(0);
    dirty = true;
    shown = false;  // the same texture holds other glyphs now
  }

  void makeCurrent() {
    SDL_GL_MakeCurrent(win, gl);
    ImGui::SetCurrentContext(ctx);
  }

  // Tab and Shift+Tab while a terminal has the keys: the shell's (completion),
  // never a move of the window's focus to a field.
  static bool terminalsKey(const SDL_Event& ev) {
    if (ev.type != SDL_KEYDOWN && ev.type != SDL_KEYUP) return false;
    if (ev.key.keysym.scancode != SDL_SCANCODE_TAB) return false;
    return widgets::Terminal::KeyboardFocus().has_value();
  }

  // Hands one event to the toolkit and the window's terminal.
  void takeEvent(queuedInput& q) {
    SDL_Event& ev = q.ev;
    ImGuiIO& io = ImGui::GetIO();
    if (ev.type == SDL_TEXTINPUT) {
      // Typed characters above U+FFFF reach a guarded field as its
      // stand-ins; the terminal below still gets the text as typed.
      SDL_Event forFields = ev;
      workspace::EncodeTypedText(forFields.text.text);
      ImGui_ImplSDL2_ProcessEvent(&forFields);
    } else if (ev.type != SDL_DROPFILE && !terminalsKey(ev)) {
      ImGui_ImplSDL2_ProcessEvent(&ev);
    }
    switch (ev.type) {
      case SDL_TEXTEDITING: composition = ev.edit.text; break;
      case SDL_TEXTEDITING_EXT: composition = q.drop; break;
      case SDL_TEXTINPUT: composition.clear(); break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        if (ev.type == SDL_KEYDOWN && ev.key.repeat != 0 && ev.key.keysym.scancode < workspace::kScancodes)
          keysRepeated.set(std::size_t(ev.key.keysym.scancode));
        // The modifiers held with this key, not those held when the queue
        // is handed over.
        const Uint16 mod = ev.key.keysym.mod;
        io.KeyShift = (mod & KMOD_SHIFT) != 0;
        io.KeyCtrl = (mod & KMOD_CTRL) != 0;
        io.KeyAlt = (mod & KMOD_ALT) != 0;
        io.KeySuper = (mod & KMOD_GUI) != 0;
        break;
      }
      case SDL_MOUSEMOTION:
        pointer = ImVec2(float(ev.motion.x), float(ev.motion.y));
        pointerKnown = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        pointer = ImVec2(float(ev.button.x), float(ev.button.y));
        pointerKnown = true;
        if (ev.type == SDL_MOUSEBUTTONDOWN) buttonsPressed |= SDL_BUTTON(ev.button.button);
        break;
      }
      case SDL_WINDOWEVENT:
        if (ev.window.event == SDL_WINDOWEVENT_LEAVE) pointerKnown = false;
        break;
      default: break;
    }
    // Keys, text and drops in their order, for the window's terminal.
    SDL_Event forTerminal = ev;
    if (ev.type == SDL_DROPFILE) forTerminal.drop.file = q.drop.data();
    widgets::Terminal::NoteInputEvent(forTerminal);
  }

  // Starts a toolkit frame with the pointer and buttons the events left.
  void beginToolkitFrame() {
    ImGui_ImplSDL2_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    if (io.DeltaTime <= 0) io.DeltaTime = 1e-6f;  // frames handing over queued input follow closely
    if (pointerKnown && (io.ConfigFlags & ImGuiConfigFlags_NoMouse) == 0) io.MousePos = pointer;
    // The toolkit numbers the buttons left, right, middle.
    const Uint32 bits[3] = {SDL_BUTTON_LMASK, SDL_BUTTON_RMASK, SDL_BUTTON_MMASK};
    const Uint32 held = SDL_GetMouseState(nullptr, nullptr);
    for (int i = 0; i < 3; i++) io.MouseDown[i] = ((held | buttonsPressed) & bits[i]) != 0;
    buttonsPressed = 0;
    workspace::setKeysRepeatedThisFrame(keysRepeated);
    keysRepeated.reset();
    ImGui::NewFrame();
  }

  // Runs the view for one toolkit frame; the caller ends it.
  void runView(std::chrono::steady_clock::time_point start) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (astral) astral->BeginFrame();
    beginToolkitFrame();
    int w = 0, h = 0;
    SDL_GetWindowSize(win, &w, &h);
    frame.Begin(float(w), float(h), now);
    frame.DroppedFiles = std::move(drops);
    drops.clear();
    if (view) view(frame);
    frame.DroppedFiles.clear();
    frame.End();
    drawComposition();
  }

  // The widget that takes typed text after this frame: a text field of the
  // toolkit or a terminal with the keys, with its caret; none: nothing takes
  // text.
  struct textTaker {
    const void* owner = nullptr;
    ImVec2 min, max;
  };
  static textTaker currentTextTaker() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) {
      // The field put its caret there while it drew (the text's top left).
      const ImVec2 at = g.PlatformImePos;
      const float h = g.FontSize > 0 ? g.FontSize : 14;
      return {reinterpret_cast<const void*>(std::uintptr_t(g.ActiveId)), ImVec2(at.x + 1, at.y),
              ImVec2(at.x + 2, at.y + h)};
    }
    if (auto t = widgets::Terminal::KeyboardFocus()) return {t->Owner, t->Min, t->Max};
    return {};
  }

  // Draws the input method's composition over the caret of what takes the
  // text, underlined, on top of the window.
  void drawComposition() {
    if (composition.empty()) return;
    const textTaker t = currentTextTaker();
    if (t.owner == nullptr) return;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    ImFont* font = frame.Assets && frame.Assets->UI ? frame.Assets->UI : ImGui::GetFont();
    const float size = std::max(12.0f, (t.max.y - t.min.y) * 0.85f);
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, composition.c_str());
    const ImVec2 a(t.min.x, t.min.y + (t.max.y - t.min.y - extent.y) / 2);
    const ImVec2 b(a.x + extent.x + 4, a.y + extent.y + 2);
    const ImU32 bg = ImGui::GetColorU32(ImGuiCol_PopupBg, 1.0f), fg = ImGui::GetColorU32(ImGuiCol_Text);
    dl->AddRectFilled(a, b, bg, 2);
    dl->AddText(font, size, ImVec2(a.x + 2, a.y), fg, composition.c_str());
    dl->AddLine(ImVec2(a.x + 2, b.y - 1), ImVec2(b.x - 2, b.y - 1), fg, 1);
  }

  // After a drawn frame of the window with the keyboard: the input method
  // learns where the caret is (its candidates open there), and a
  // composition left pending when the text moves to another widget (a
  // click on another tab, a dialog's field) is cancelled where it was
  // typed instead of landing in the next one.
  void followTextTaker() {
    if (win == nullptr || SDL_GetKeyboardFocus() != win) return;
    const textTaker t = currentTextTaker();
    if (t.owner != textOwner) {
      if (!composition.empty()) {
        SDL_StopTextInput();  // the input method drops what it holds
        SDL_StartTextInput();
        composition.clear();
        dirty = true;
      }
      textOwner = t.owner;
    }
    if (t.owner == nullptr) return;
    const SDL_Rect r{int(t.min.x), int(t.min.y), std::max(1, int(t.max.x - t.min.x)),
                     std::max(1, int(t.max.y - t.min.y))};
    if (r.x != imeRect.x || r.y != imeRect.y || r.w != imeRect.w || r.h != imeRect.h) {
      imeRect = r;
      SDL_SetTextInputRect(&imeRect);
    }
  }

  // Hands the queued input over, frame by frame, and draws the last frame.
  void drawFrame(std::chrono::steady_clock::time_point start) {
    makeCurrent();
    std::vector<queuedInput> queued = std::move(input);
    input.clear();
    std::vector<SDL_Event> events;
    events.reserve(queued.size());
    for (const auto& q : queued) events.push_back(q.ev);
    const std::vector<std::size_t> ends = InputSliceEnds(events);
    std::size_t from = 0;
    for (std::size_t i = 0; i < ends.size(); i++) {
      for (std::size_t k = from; k < ends[i]; k++) takeEvent(queued[k]);
      from = ends[i];
      if (i + 1 == ends.size()) break;
      // Not the last group: the view takes it in a frame that is not drawn.
      runView(start);
      ImGui::EndFrame();
    }
    render(start);
    followTextTaker();
  }

  void render(std::chrono::steady_clock::time_point start) {
    makeCurrent();
    ImGui_ImplOpenGL3_NewFrame();
    runView(start);
    // A glyph found no room in the glyph cache's page (a box was drawn): the
    // next frame starts a larger page and draws it.
    const bool astralMissed = astral && astral->Missed();
    if (astralMissed) dirty = true;
    const double again = frame.NextRedraw();
    redrawAt = std::isinf(again) ? std::chrono::steady_clock::time_point::max()
                                 : start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(again));
    ImGui::Render();
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(win, &dw, &dh);
    // A frame that asked for glyphs the atlas lacks is not captured: the
    // atlas that holds them is built after it, and its frame is taken. A
    // capture left waiting asks for that frame: nothing else may wake the
    // loop for it.
    bool capture;
    {
      std::lock_guard lock(capMu);
      capture = !captures.empty() && !fontsLoading && !theme::GlyphWants::Shared().HasNew() && !astralMissed;
      if (!captures.empty() && !capture) dirty = true;
    }
    ImDrawData* data = ImGui::GetDrawData();
    std::vector<DrawnCommand> commands = DrawnCommands(data);
    const bool fresh = ensureCanvas(dw, dh);
    const bool whole = fresh || !shown || drawnEpoch != textureEpoch;
    const std::size_t head = whole ? 0 : CommonHead(drawn, commands);
    const ImVec4 damage = whole ? ImVec4(0, 0, 0, 0) : DamageBetween(drawn, commands, head);
    if (!whole && EmptyRect(damage) && !capture) return;
    shown = true;
    presented++;
    drawn = std::move(commands);
    drawnEpoch = textureEpoch;
    glBindFramebuffer(GL_FRAMEBUFFER, canvas);  // 0 (the back buffer) where partial presents work
    glViewport(0, 0, dw, dh);
    glClearColor(0, 0, 0, 1);
    const bool partial = !whole && !EmptyRect(damage) && data != nullptr;
    // The damaged rectangle in pixels (rows from the top).
    int x0 = 0, y0 = 0, x1 = dw, y1 = dh;
    if (partial) {
      // Only the damaged rectangle: every command is cut to it (the renderer
      // skips those left with nothing) and the rest of the picture stays.
      const ImVec2 off = data->DisplayPos, scale = data->FramebufferScale;
      x0 = std::max(0, int(std::floor((damage.x - off.x) * scale.x)));
      y0 = std::max(0, int(std::floor((damage.y - off.y) * scale.y)));
      x1 = std::max(x0, std::min(dw, int(std::ceil((damage.z - off.x) * scale.x))));
      y1 = std::max(y0, std::min(dh, int(std::ceil((damage.w - off.y) * scale.y))));
      const ImVec4 cut(off.x + float(x0) / scale.x, off.y + float(y0) / scale.y, off.x + float(x1) / scale.x,
                       off.y + float(y1) / scale.y);
      std::vector<ImVec4> whole, clips;
      for (int i = 0; i < data->CmdListsCount; i++) {
        for (ImDrawCmd& c : data->CmdLists[i]->CmdBuffer) {
          whole.push_back(c.ClipRect);
          clips.push_back(c.ClipRect = Intersect(c.ClipRect, cut));
        }
      }
      // Draws the commands [from, to) only, each cut to `rects` (the
      // renderer skips those whose clip rectangle is empty).
      auto drawCommands = [&](std::size_t from, std::size_t to, const std::vector<ImVec4>& rects) {
        std::size_t k = 0;
        for (int i = 0; i < data->CmdListsCount; i++) {
          for (ImDrawCmd& c : data->CmdLists[i]->CmdBuffer) {
            c.ClipRect = k >= from && k < to ? rects[k] : ImVec4(0, 0, 0, 0);
            k++;
          }
        }
        ImGui_ImplOpenGL3_RenderDrawData(data);
      };
      // The kept picture serves while this frame starts with the commands
      // it holds and they are not among those that changed.
      const std::size_t kept = underCommands.size();
      const bool underValid = kept > 0 && kept <= head && CommonHead(underCommands, drawn) == kept;
      const bool underCovers = x0 >= ux0 && y0 >= uy0 && x1 <= ux1 && y1 <= uy1;
      std::size_t from = 0;
      if (underValid && !underCovers) {
        // The same commands under another rectangle (a list scrolled after
        // a change at its top): they stay from frame to frame, so their
        // picture is drawn for the whole window once and serves them all.
        if (underTopDown()) {
          // Drawn the way up GL draws (rows from the bottom) and turned
          // over once: which pixels an edge through their centres takes
          // depends on the way up, and the kept picture must match what
          // the window would show.
          GLuint upright = 0, uprightTex = 0;
          makeTarget(dw, dh, upright, uprightTex);
          glBindFramebuffer(GL_FRAMEBUFFER, upright);
          glClear(GL_COLOR_BUFFER_BIT);
          drawCommands(0, kept, whole);
          copyRect(upright, false, under, true, 0, 0, dw, dh);
          glDeleteFramebuffers(1, &upright);
          glDeleteTextures(1, &uprightTex);
        } else {
          glBindFramebuffer(GL_FRAMEBUFFER, under);
          glClear(GL_COLOR_BUFFER_BIT);
          drawCommands(0, kept, whole);
        }
        ux0 = 0, uy0 = 0, ux1 = dw, uy1 = dh;
      }
      if (underValid) {
        copyRect(under, underTopDown(), canvas, false, x0, y0, x1, y1);
        glBindFramebuffer(GL_FRAMEBUFFER, canvas);
        from = kept;
      } else {
        glEnable(GL_SCISSOR_TEST);
        glScissor(x0, dh - y1, x1 - x0, y1 - y0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        underCommands.clear();
        if (head > 0 && head < clips.size()) {
          drawCommands(0, head, clips);
          ensureUnder();
          copyRect(canvas, false, under, underTopDown(), x0, y0, x1, y1);
          underCommands.assign(drawn.begin(), drawn.begin() + std::ptrdiff_t(head));
          ux0 = x0, uy0 = y0, ux1 = x1, uy1 = y1;
          glBindFramebuffer(GL_FRAMEBUFFER, canvas);
          from = head;
        }
      }
      drawCommands(from, clips.size(), clips);
    } else {
      underCommands.clear();
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(data);
    }
    if (canvas != 0) {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, canvas);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      glBlitFramebuffer(0, 0, dw, dh, 0, 0, dw, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    std::vector<std::function<void(core::Result<std::string>)>> done;
    if (capture) {
      std::lock_guard lock(capMu);
      done.swap(captures);
    }
    if (!done.empty()) {
      std::vector<std::uint8_t> rgba(std::size_t(dw) * dh * 4);
      glReadBuffer(GL_BACK);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      // GL rows start at the bottom; PNG rows at the top. Make it opaque.
      std::vector<std::uint8_t> flipped(rgba.size());
      for (int y = 0; y < dh; y++) {
        std::memcpy(&flipped[std::size_t(y) * dw * 4], &rgba[std::size_t(dh - 1 - y) * dw * 4], std::size_t(dw) * 4);
      }
      for (std::size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
      auto png = theme::EncodePNG(flipped.data(), dw, dh);
      for (auto& cb : done) cb(png);
    }
    present(partial, x0, dh - y1, x1 - x0, y1 - y0, dw, dh);
  }

  // Puts the frame on the screen: the rectangle only where partial presents
  // work, else a swap. A new size, or a request the X server refused since
  // the last frame, takes a swap (the driver then sizes its buffers anew)
  // and asks for a whole frame after it, put up into the new buffers.
  void present(bool partial, int x, int y, int w, int h, int dw, int dh) {
    const bool sized = dw == presentW && dh == presentH;
    presentW = dw;
    presentH = dh;
    const bool refused = TakeXError();
    if (!partialPresent) {
      SDL_GL_SwapWindow(win);
      return;
    }
    if (!sized || refused) {
      SDL_GL_SwapWindow(win);
      shown = false;
      dirty = true;
      return;
    }
    if (partial) {
      partialPresent->Present(x, y, w, h);
    } else {
      partialPresent->Present(0, 0, dw, dh);
    }
  }
};

struct App::Impl {
  std::shared_ptr<SDLMainWindow> main;
  std::future<FontAtlasBuild> fonts;
  std::future<FontAtlasBuild> fullFonts;
  std::atomic<bool> quit{false};
  // Windows beside the main one, realised and torn down by the loop.
  std::vector<std::shared_ptr<SDLMainWindow>> others;
  // Counts the main window's atlas swaps; the other windows follow it.
  int atlasGeneration = 0;
  std::vector<std::function<void()>> afterFirstFrame;
  std::function<void(std::chrono::steady_clock::duration)> frameDrawn;

  SDLMainWindow* byID(Uint32 id) {
    if (main && main->win && SDL_GetWindowID(main->win) == id) return main.get();
    for (auto& w : others)
      if (w->win && SDL_GetWindowID(w->win) == id) return w.get();
    return nullptr;
  }
  void restoreMain() {
    if (main && !main->Destroyed() && main->win) main->makeCurrent();
  }

  // What the events of one turn of the loop asked to close.
  struct closeRequests {
    bool main = false;
    std::vector<std::weak_ptr<SDLMainWindow>> others;
  };
  // One turn of the loop (App::Run), step by step.
  void popOuts();
  bool waitForEvent(UILoop& loop, std::optional<std::chrono::steady_clock::time_point>& keptSince, SDL_Event& ev);
  closeRequests takeEvents(SDL_Event& ev, bool got);
  bool closeWindows(const closeRequests& closes);
  void drawMain(UILoop& loop, std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point turnStart,
                std::optional<std::chrono::steady_clock::time_point>& keptSince, bool& rebuildFonts);
};

namespace {

// The window an event belongs to (0: none in particular).
Uint32 eventWindow(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_WINDOWEVENT: return ev.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return ev.key.windowID;
    case SDL_TEXTINPUT: return ev.text.windowID;
    case SDL_TEXTEDITING: return ev.edit.windowID;
    case SDL_TEXTEDITING_EXT: return ev.editExt.windowID;
    case SDL_MOUSEMOTION: return ev.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return ev.button.windowID;
    case SDL_MOUSEWHEEL: return ev.wheel.windowID;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE: return ev.drop.windowID;
    default: return 0;
  }
}

}  // namespace

core::Result<std::unique_ptr<App>> App::Create() {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // An input method's composition comes whole (not cut to an event's 32
  // bytes), and the window draws it itself.
  SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return core::Fail(std::string("SDL: ") + SDL_GetError());
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver != nullptr && std::string_view(driver) == "x11")
    InstallXErrorHandler();
  g_wakeEvent = SDL_RegisterEvents(1);
  std::unique_ptr<App> app(new App());
  app->impl_ = std::make_unique<Impl>();
  app->impl_->fonts = std::async(std::launch::async, [] { return buildStartAtlas(); });
  app->loop_.SetWake([] {
    SDL_Event e{};
    e.type = g_wakeEvent;
    SDL_PushEvent(&e);
  });
  platform::SetMessageBoxBackend(
      [](platform::MessageKind kind, const std::string& title, const std::string& message, const std::string& detail) {
        Uint32 flags = kind == platform::MessageKind::Error     ? SDL_MESSAGEBOX_ERROR
                       : kind == platform::MessageKind::Warning ? SDL_MESSAGEBOX_WARNING
                                                                : SDL_MESSAGEBOX_INFORMATION;
        std::string text = detail.empty() ? message : message + "\n\n" + detail;
        return SDL_ShowSimpleMessageBox(flags, title.c_str(), text.c_str(), nullptr) == 0;
      });
  return app;
}

App::~App() {
  if (impl_ && impl_->main && !impl_->main->Destroyed()) impl_->main->Destroy();
  for (auto* pending : {impl_ ? &impl_->fonts : nullptr, impl_ ? &impl_->fullFonts : nullptr}) {
    if (pending != nullptr && pending->valid()) {
      FontAtlasBuild unused = pending->get();
      IM_DELETE(unused.atlas);
    }
  }
  platform::SetMessageBoxBackend(nullptr);
  loop_.Stop();
  SDL_Quit();
}

bool App::SystemDark() const { return true; }

void App::OnFrameDrawn(std::function<void(std::chrono::steady_clock::duration)> fn) {
  impl_->frameDrawn = std::move(fn);
}

std::uint64_t App::FramesPresented() const { return impl_ && impl_->main ? impl_->main->presented : 0; }

core::Result<std::shared_ptr<Window>> App::CreateMainWindow(const WindowOptions& opts, std::function<void(Frame&)> view,
                                                            std::function<void()> onClosed) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  auto w = std::make_shared<SDLMainWindow>();
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (opts.Hidden) flags |= SDL_WINDOW_HIDDEN;
  int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED, width = opts.Width, height = opts.Height;
  bool maximized = false;
  if (!opts.GeometryFile.empty()) {
    if (auto g = LoadWindowGeometry(opts.GeometryFile, kMainWindowGeometryKey, opts.MinWidth, opts.MinHeight)) {
      width = g->Width;
      height = g->Height;
      // The remembered place only when it is still on a display.
      for (int i = 0; i < SDL_GetNumVideoDisplays(); i++) {
        SDL_Rect r{};
        if (SDL_GetDisplayBounds(i, &r) == 0 && g->X + 40 < r.x + r.w && g->X + g->Width - 40 > r.x &&
            g->Y >= r.y - 10 && g->Y + 40 < r.y + r.h) {
          x = g->X;
          y = g->Y;
          break;
        }
      }
      maximized = g->Maximized;
      if (maximized && !opts.Hidden) flags |= SDL_WINDOW_MAXIMIZED;
    }
  }
  w->win = SDL_CreateWindow(opts.Title.c_str(), x, y, width, height, flags);
  if (w->win == nullptr) return core::Fail(std::string("create window: ") + SDL_GetError());
  SDL_SetWindowMinimumSize(w->win, opts.MinWidth, opts.MinHeight);
  w->geometryFile = opts.GeometryFile;
  w->maximizeOnShow = maximized && opts.Hidden;
  w->minW = opts.MinWidth;
  w->minH = opts.MinHeight;
  if (auto icon = AppIconRGBA(); icon) {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(icon->data(), 256, 256, 32, 256 * 4, SDL_PIXELFORMAT_RGBA32);
    if (s) {
      SDL_SetWindowIcon(w->win, s);
      SDL_FreeSurface(s);
    }
  }
  w->gl = SDL_GL_CreateContext(w->win);
  if (w->gl == nullptr) {
    std::string err = SDL_GetError();
    SDL_DestroyWindow(w->win);
    return core::Fail("create OpenGL context: " + err);
  }
  SDL_GL_MakeCurrent(w->win, w->gl);
  SDL_GL_SetSwapInterval(1);
  w->learnFrameGap();
  w->partialPresent = PartialPresent::For(w->win);
  IMGUI_CHECKVERSION();
  // The toolkit's context and the renderer's shader are made while the first
  // atlas may still be building (App::Create started it): the context starts
  // on an empty atlas and takes the real one when it is there.
  ImFontAtlas waiting;
  w->ctx = ImGui::CreateContext(&waiting);
  ImGui::SetCurrentContext(w->ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  if (opts.IgnorePointer) io.ConfigFlags |= ImGuiConfigFlags_NoMouse;
  ImGui_ImplSDL2_InitForOpenGL(w->win, w->gl);
  guardFieldClipboard(io);
  ImGui_ImplOpenGL3_Init("#version 330");
  w->createDeviceObjects();
  FontAtlasBuild fonts = impl_->fonts.valid() ? impl_->fonts.get() : buildStartAtlas();
  w->atlasFull = fonts.full;
  w->atlas = fonts.atlas;
  w->atlasRanges = fonts.ranges;
  io.Fonts = fonts.atlas;
  w->uploadFonts();
  w->buildAssets(fonts);
  w->view = std::move(view);
  w->onClosed = std::move(onClosed);
  w->loop = &loop_;
  impl_->main = w;
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> App::OpenWindow(const WindowOptions& opts, std::function<void(Frame&)> view,
                                        std::function<void()> onClosed) {
  auto w = std::make_shared<SDLMainWindow>();
  w->secondary = true;
  w->opts = opts;
  w->title = opts.Title;
  w->minW = opts.MinWidth;
  w->minH = opts.MinHeight;
  w->view = std::move(view);
  w->onClosed = std::move(onClosed);
  w->loop = &loop_;
  impl_->others.push_back(w);
  w->Invalidate();
  return w;
}

// Makes a pop-out's SDL window, GL context, ImGui context and first atlas
// (between frames). A failure closes it.
static bool realizeWindow(SDLMainWindow& w, const std::pair<std::string, std::string>& stacks) {
  w.realized = true;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (w.opts.Hidden) flags |= SDL_WINDOW_HIDDEN;
  w.win = SDL_CreateWindow(w.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w.opts.Width, w.opts.Height,
                           flags);
  if (w.win == nullptr) {
    w.Destroy();
    return false;
  }
  SDL_SetWindowMinimumSize(w.win, w.opts.MinWidth, w.opts.MinHeight);
  if (auto icon = AppIconRGBA(); icon) {
    SDL_Surface* sf = SDL_CreateRGBSurfaceWithFormatFrom(icon->data(), 256, 256, 32, 256 * 4, SDL_PIXELFORMAT_RGBA32);
    if (sf) {
      SDL_SetWindowIcon(w.win, sf);
      SDL_FreeSurface(sf);
    }
  }
  w.gl = SDL_GL_CreateContext(w.win);
  if (w.gl == nullptr) {
    w.Destroy();
    return false;
  }
  SDL_GL_MakeCurrent(w.win, w.gl);
  // The main window waits for the display; this one need not wait again.
  SDL_GL_SetSwapInterval(0);
  w.learnFrameGap();
  w.partialPresent = PartialPresent::For(w.win);
  FontAtlasBuild fonts = buildFontAtlas(false, true, stacks.first, stacks.second);
  w.atlas = fonts.atlas;
  w.atlasRanges = fonts.ranges;
  w.ctx = ImGui::CreateContext(fonts.atlas);
  ImGui::SetCurrentContext(w.ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui_ImplSDL2_InitForOpenGL(w.win, w.gl);
  guardFieldClipboard(io);
  ImGui_ImplOpenGL3_Init("#version 330");
  w.createDeviceObjects();
  w.uploadFonts();
  w.buildAssets(std::move(fonts));
  w.atlasGeneration = -1;
  if (w.wantFocus) SDL_RaiseWindow(w.win);
  w.wantFocus = false;
  return true;
}

void App::AfterFirstFrame(std::function<void()> fn) {
  if (impl_->main && impl_->main->firstFrameDrawn) {
    loop_.Post(std::move(fn));
    return;
  }
  impl_->afterFirstFrame.push_back(std::move(fn));
}

void App::Quit() {
  impl_->quit = true;
  SDL_Event e{};
  e.type = g_wakeEvent;
  SDL_PushEvent(&e);
}

// Draws the pop-out windows that need a frame, and keeps their atlases up
// with the main window's.
bool App::renderOthers(std::chrono::steady_clock::time_point start) {
  bool drew = false;
  for (std::size_t i = 0; i < impl_->others.size(); i++) {
    auto o = impl_->others[i];
    if (!o->realized || o->Destroyed() || o->win == nullptr) continue;
    if (o->fullFonts.valid() && o->fullFonts.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      o->swapFonts(o->fullFonts.get());
    }
    o->fontsLoading = o->fullFonts.valid();
    const auto at = std::chrono::steady_clock::now();
    if (!o->wantsFrame(at) || o->untilFrame(at) > std::chrono::steady_clock::duration::zero()) continue;
    const bool invalidated = o->dirty.exchange(false);
    o->startFrame(at);
    if (o->settle > 0) o->settle--;
    if (invalidated && o->settle == 0) o->settle = 1;
    o->drawFrame(start);
    drew = true;
    if (!o->fullFonts.valid() && o->atlasGeneration != impl_->atlasGeneration && impl_->main) {
      o->atlasGeneration = impl_->atlasGeneration;
      o->fullFonts = fullAtlasLater(impl_->main->atlasStacks);
    }
  }
  impl_->restoreMain();
  return drew;
}

namespace {

// A frame drawn by a software GL driver builds megabytes of scene data on the
// heap and frees it once drawn. By default the allocator hands the top of the
// heap back to the system at once, so the next frame faults every page in
// again: in a virtual machine those faults cost more than the drawing (a
// wheel step over a long list took ~20 ms of the UI thread instead of ~3).
// The desktop keeps freed memory for the next frame and gives it back once
// the windows have rested.
void KeepHeapForFrames() {
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // Setting the trim threshold fixes the one for mapping blocks of their
  // own, which otherwise rises with use: keep large buffers on the heap too.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
}

constexpr auto kRestBeforeTrim = std::chrono::seconds(10);

}  // namespace

// Pop-out windows are made and torn down here, between frames.
void App::Impl::popOuts() {
  for (std::size_t i = 0; i < others.size(); i++) {
    auto o = others[i];
    if (!o->realized && !o->Destroyed()) realizeWindow(*o, main->atlasStacks);
  }
  for (auto it = others.begin(); it != others.end();) {
    if ((*it)->Destroyed()) {
      (*it)->teardown();
      it = others.erase(it);
    } else {
      ++it;
    }
  }
}

// Posted work runs at once; a window that wants a frame waits for its turn
// (input events still wake the loop meanwhile). With nothing to draw and
// nothing timed the loop sleeps until an event or a post. Whether an event
// came.
bool App::Impl::waitForEvent(UILoop& loop, std::optional<std::chrono::steady_clock::time_point>& keptSince,
                             SDL_Event& ev) {
  auto at = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration wait = main->untilWanted(at);
  for (auto& o : others)
    if (o->realized && !o->Destroyed()) wait = std::min(wait, o->untilWanted(at));
  // Resting windows give the heap that their frames kept back, once.
  if (keptSince) {
    if (at - *keptSince >= kRestBeforeTrim) {
      ::malloc_trim(0);
      keptSince.reset();
    } else {
      wait = std::min<std::chrono::steady_clock::duration>(wait, *keptSince + kRestBeforeTrim - at);
    }
  }
  if (loop.HasPending() || wait <= std::chrono::steady_clock::duration::zero()) {
    return SDL_PollEvent(&ev) != 0;
  }
  if (wait == std::chrono::steady_clock::duration::max()) return SDL_WaitEvent(&ev) != 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return SDL_WaitEventTimeout(&ev, int(std::min<long long>(ms, 24 * 3600 * 1000))) != 0;
}

// Hands every waiting event, `ev` first, to the window it belongs to (the
// main window when none in particular); the window's next frame hands them
// to the toolkit, in order.
App::Impl::closeRequests App::Impl::takeEvents(SDL_Event& ev, bool got) {
  closeRequests closes;
  while (got) {
    const Uint32 id = eventWindow(ev);
    SDLMainWindow* target = id != 0 ? byID(id) : nullptr;
    if (target == nullptr) target = main.get();
    std::string dropped;
    if (ev.type == SDL_DROPFILE && ev.drop.file != nullptr) {
      dropped = ev.drop.file;
      SDL_free(ev.drop.file);
      ev.drop.file = nullptr;
      target->drops.push_back(dropped);
      target->dirty = true;
    } else if (ev.type == SDL_TEXTEDITING_EXT) {
      // A composition longer than an event holds.
      if (ev.editExt.text != nullptr) dropped = ev.editExt.text;
      SDL_free(ev.editExt.text);
      ev.editExt.text = nullptr;
    }
    if (target->ctx != nullptr && !target->Destroyed() && ev.type != g_wakeEvent)
      target->input.push_back({ev, std::move(dropped)});
    if (ev.type == SDL_QUIT) closes.main = true;
    if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE) {
      if (target == main.get()) {
        closes.main = true;
      } else {
        for (auto& o : others)
          if (o.get() == target) closes.others.push_back(o);
      }
    }
    if (ev.type != g_wakeEvent) {
      target->settle = 3;
      target->framesSinceInput = 3;
    }
    // Shown, exposed, resized: the window's content must be put up again.
    if (ev.type == SDL_WINDOWEVENT) target->shown = false;
    got = SDL_PollEvent(&ev) != 0;
  }
  return closes;
}

// Closes the windows asked to close that agree to; true when the main
// window closed.
bool App::Impl::closeWindows(const closeRequests& closes) {
  for (auto& weakOther : closes.others) {
    auto o = weakOther.lock();
    if (o && !o->Destroyed() && (!o->closeRequest || o->closeRequest())) o->Destroy();
  }
  if (closes.main && !main->Destroyed() && (!main->closeRequest || main->closeRequest())) {
    main->Destroy();
    return true;
  }
  return false;
}

// Draws the main window's frame when it is due, then keeps its font atlas
// up with what the frame asked for: the full atlas after the first frame,
// the fonts the view chose, characters drawn without a glyph.
void App::Impl::drawMain(UILoop& loop, std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point turnStart,
                         std::optional<std::chrono::steady_clock::time_point>& keptSince, bool& rebuildFonts) {
  auto& w = main;
  if (fullFonts.valid() && fullFonts.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    w->swapFonts(fullFonts.get());
    atlasGeneration++;
  }
  // A capture waits for the glyphs its frame asked for.
  w->fontsLoading = fullFonts.valid() || theme::GlyphWants::Shared().HasNew();
  const auto at = std::chrono::steady_clock::now();
  if (!w->wantsFrame(at) || w->untilFrame(at) != std::chrono::steady_clock::duration::zero()) return;
  const bool invalidated = w->dirty.exchange(false);
  w->startFrame(at);
  if (w->settle > 0) w->settle--;
  // A change from outside (a posted result) may resize a window that
  // fits its content, which takes effect a frame later: draw that one too.
  if (invalidated && w->settle == 0) w->settle = 1;
  w->drawFrame(start);
  keptSince = std::chrono::steady_clock::now();
  if (frameDrawn) frameDrawn(std::chrono::steady_clock::now() - turnStart);
  // After the first frame: the full atlas may be built now.
  if (!w->firstFrameDrawn) {
    w->firstFrameDrawn = true;
    // Start-up's temporary buffers (atlas, icon sheet, catalogue rows)
    // go back to the system instead of staying in the heap; from here
    // on the heap is kept for the frames.
    ::malloc_trim(0);
    KeepHeapForFrames();
    rebuildFonts = !w->atlasFull;
    for (auto& fn : std::exchange(afterFirstFrame, {})) loop.Post(std::move(fn));
  }
  // The fonts the view chose (the custom faces among them) reach the atlas.
  const auto& t = w->frame.theme;
  std::pair<std::string, std::string> want{t.FontFamily.empty() ? std::string(theme::kDefaultUIStack) : t.FontFamily,
                                           t.MonoFamily.empty() ? std::string(kAtlasMonoStack) : t.MonoFamily};
  // Characters drawn without a glyph join the next atlas too.
  if (w->firstFrameDrawn && !fullFonts.valid() &&
      (rebuildFonts || want != w->atlasStacks || theme::GlyphWants::Shared().HasNew())) {
    rebuildFonts = false;
    w->atlasStacks = want;
    (void)theme::GlyphWants::Shared().TakeNew();
    fullFonts = fullAtlasLater(want);
  }
}

core::Status App::Run(std::function<void()> ready) {
  loop_.BindToThisThread();
  if (ready) ready();
  const auto start = std::chrono::steady_clock::now();
  bool rebuildFonts = false;  // a first atlas that is not the full one is followed by it after the first frame
  // When a window last drew, while the heap its frames kept is not given
  // back yet.
  std::optional<std::chrono::steady_clock::time_point> keptSince;
  while (!impl_->quit) {
    auto& w = impl_->main;
    if (!w || w->Destroyed()) break;
    impl_->popOuts();
    impl_->restoreMain();
    SDL_Event ev;
    const bool got = impl_->waitForEvent(loop_, keptSince, ev);
    const auto turnStart = std::chrono::steady_clock::now();
    const auto closes = impl_->takeEvents(ev, got);
    impl_->restoreMain();
    loop_.Drain();
    if (impl_->closeWindows(closes)) break;
    if (impl_->quit || w->Destroyed()) break;
    impl_->drawMain(loop_, start, turnStart, keptSince, rebuildFonts);
    if (renderOthers(start)) keptSince = std::chrono::steady_clock::now();
  }
  loop_.Drain();
  for (auto& o : impl_->others) {
    if (!o->Destroyed()) o->Destroy();
    o->teardown();
  }
  impl_->others.clear();
  impl_->restoreMain();
  if (impl_->main && !impl_->main->Destroyed()) impl_->main->Destroy();
  loop_.Stop();
  return core::Ok();
}

}  // namespace workspace
