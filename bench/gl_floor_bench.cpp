// The machine's floors for the desktop's first frame, in a binary that links
// only the toolkit (SDL) and GL, so that what they show is the machine (its
// window system and GL driver), not the loading of a larger program.
// startup_bench runs both: gl_floor_bench --floor, gl_floor_bench --ui-floor.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/since_exec.h"

namespace {

// Starts the toolkit (SDL) and opens a shown window with a GL 3.3 core
// context like the program's; false (with the reason on stderr) when either fails.
bool startToolkit() {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) return true;
  std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
  return false;
}

bool openWindow(SDL_Window*& win, SDL_GLContext& gl) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  win = SDL_CreateWindow("floor", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1280, 800,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
  gl = win != nullptr ? SDL_GL_CreateContext(win) : nullptr;
  if (gl == nullptr) {
    std::fprintf(stderr, "window: %s\n", SDL_GetError());
    return false;
  }
  SDL_GL_MakeCurrent(win, gl);
  SDL_ShowWindow(win);
  return true;
}

// Ends a floor's run: waits for the last frame, prints the whole time and
// its phases (`what` takes the total, exec, then the three phases from the
// marks t0, t1, t2 to the end, in ms) and closes the window.
void finish(SDL_Window* win, SDL_GLContext gl, const char* what, double t0, double t1, double t2) {
  glFinish();
  const double t3 = sinceExec();
  std::printf("startup: ");
  std::printf(what, t3 * 1000, t0 * 1000, (t1 - t0) * 1000, (t2 - t1) * 1000, (t3 - t2) * 1000);
  std::printf("\n");
  std::fflush(stdout);
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(win);
  SDL_Quit();
}

// The machine's floor: a window with a GL context like the program's and two
// cleared frames, nothing drawn. No program's first frame comes sooner here.
int measureFloor() {
  const double t0 = sinceExec();
  if (!startToolkit()) return 1;
  const double t1 = sinceExec();
  SDL_Window* win = nullptr;
  SDL_GLContext gl = nullptr;
  if (!openWindow(win, gl)) return 1;
  const double t2 = sinceExec();
  for (int i = 0; i < 2; i++) {
    glClearColor(0.1f, 0.1f, 0.12f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(win);
  }
  finish(win, gl,
         "the machine's floor (a window, a GL context and two cleared frames, nothing drawn): %.0f ms "
         "(exec %.0f, toolkit %.0f, window and GL %.0f, frames %.0f)",
         t0, t1, t2);
  return 0;
}

// The floor of any interface drawn with GL here: the bare floor plus
// what every such toolkit does before its first frame shows: one small
// shader program (a textured, coloured quad, as immediate-mode toolkits
// use), a glyph texture uploaded, and two frames that draw one blended quad.
// With a software GL driver the shader's compilation and the first draw's
// code generation are the costly part.
int measureUIFloor() {
  const double t0 = sinceExec();
  if (!startToolkit()) return 1;
  SDL_Window* win = nullptr;
  SDL_GLContext gl = nullptr;
  if (!openWindow(win, gl)) return 1;
  const double t1 = sinceExec();
  const char* vs =
      "#version 330\n"
      "uniform mat4 P; layout(location=0) in vec2 pos; layout(location=1) in vec2 uv; layout(location=2) in vec4 col;"
      "out vec2 fuv; out vec4 fcol;"
      "void main() { fuv = uv; fcol = col; gl_Position = P * vec4(pos, 0, 1); }";
  const char* fs =
      "#version 330\n"
      "uniform sampler2D T; in vec2 fuv; in vec4 fcol; layout(location=0) out vec4 o;"
      "void main() { o = fcol * texture(T, fuv); }";
  GLuint prog = glCreateProgram();
  for (auto [kind, src] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
    GLuint sh = glCreateShader(kind);
    glShaderSource(sh, 1, &src, nullptr);
    glCompileShader(sh);
    glAttachShader(prog, sh);
  }
  glLinkProgram(prog);
  GLint linked = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &linked);
  if (linked == 0) {
    std::fprintf(stderr, "floor: the shader did not link\n");
    return 1;
  }
  std::vector<std::uint8_t> texels(512 * 512, 0xff);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, 512, 512, 0, GL_RED, GL_UNSIGNED_BYTE, texels.data());
  struct Vertex {
    float x, y, u, v;
    std::uint8_t c[4];
  };
  const Vertex quad[6] = {{0, 0, 0, 0, {255, 255, 255, 255}},      {1280, 0, 1, 0, {255, 255, 255, 255}},
                          {1280, 800, 1, 1, {255, 255, 255, 255}}, {0, 0, 0, 0, {255, 255, 255, 255}},
                          {1280, 800, 1, 1, {255, 255, 255, 255}}, {0, 800, 0, 1, {255, 255, 255, 255}}};
  GLuint vao = 0, vbo = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(0));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(8));
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(16));
  const float proj[16] = {2.0f / 1280, 0, 0, 0, 0, -2.0f / 800, 0, 0, 0, 0, -1, 0, -1, 1, 0, 1};
  glUseProgram(prog);
  glUniformMatrix4fv(glGetUniformLocation(prog, "P"), 1, GL_FALSE, proj);
  glUniform1i(glGetUniformLocation(prog, "T"), 0);
  const double t2 = sinceExec();
  for (int i = 0; i < 2; i++) {
    glViewport(0, 0, 1280, 800);
    glClearColor(0.1f, 0.1f, 0.12f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    SDL_GL_SwapWindow(win);
  }
  finish(win, gl,
         "the floor of any GL-drawn interface (the above, one shader program, a glyph texture and two frames of one "
         "blended quad): %.0f ms (exec %.0f, toolkit, window and GL %.0f, shader and texture %.0f, frames %.0f)",
         t0, t1, t2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--floor") return measureFloor();
  if (argc == 2 && std::string(argv[1]) == "--ui-floor") return measureUIFloor();
  std::fprintf(stderr, "usage: gl_floor_bench --floor | --ui-floor\n");
  return 2;
}
