// Where only a software OpenGL is present (virtual machines, remote desktops, Xvfb), WebKit's GPU
// process draws through Mesa's llvmpipe, which crashes under live graphs and typing; its CPU
// renderer does not. Its DMA-BUF renderer then only adds a software GL context in each process
// (fifteen llvmpipe threads in ours, some 40 MiB in the web process) to pass CPU-drawn frames
// along, so it is left off too. The choice is made once, before WebKit starts, from the renderer
// an EGL context reports. Libraries are opened at run time so a machine without EGL still starts.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gtk_app.h"

namespace talvick::shell::gtk {

namespace {

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kNoDmabufRenderer = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr const char* kGdkGl = "GDK_GL";
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr const char* kPreload = "LD_PRELOAD";

#ifndef TALVICK_WEBKIT_EARLY_LIBRARIES
#define TALVICK_WEBKIT_EARLY_LIBRARIES ""
#endif

struct Library {
  explicit Library(const char* name) : handle(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  template <class F>
  F get(const char* symbol) const {
    return handle ? reinterpret_cast<F>(dlsym(handle, symbol)) : nullptr;
  }
  void* handle;
};

// The GL_RENDERER string of a GLES context on a surfaceless EGL display; none when there is no
// usable GL at all.
std::optional<std::string> gl_renderer() {
  Library egl("libEGL.so.1");
  Library gles("libGLESv2.so.2");
  auto get_proc = egl.get<PFNEGLGETPROCADDRESSPROC>("eglGetProcAddress");
  auto initialize = egl.get<PFNEGLINITIALIZEPROC>("eglInitialize");
  auto terminate = egl.get<PFNEGLTERMINATEPROC>("eglTerminate");
  auto choose = egl.get<PFNEGLCHOOSECONFIGPROC>("eglChooseConfig");
  auto bind_api = egl.get<PFNEGLBINDAPIPROC>("eglBindAPI");
  auto create = egl.get<PFNEGLCREATECONTEXTPROC>("eglCreateContext");
  auto destroy = egl.get<PFNEGLDESTROYCONTEXTPROC>("eglDestroyContext");
  auto make_current = egl.get<PFNEGLMAKECURRENTPROC>("eglMakeCurrent");
  auto release = egl.get<PFNEGLRELEASETHREADPROC>("eglReleaseThread");
  auto get_string = gles.get<const GLubyte* (*)(GLenum)>("glGetString");
  if (!get_proc || !initialize || !terminate || !choose || !bind_api || !create || !destroy ||
      !make_current || !release || !get_string)
    return std::nullopt;
  auto platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(get_proc("eglGetPlatformDisplayEXT"));
  if (!platform_display) return std::nullopt;
  EGLDisplay display = platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !initialize(display, nullptr, nullptr)) return std::nullopt;

  std::optional<std::string> renderer;
  const EGLint config_wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                  EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  if (bind_api(EGL_OPENGL_ES_API) && choose(display, config_wanted, &config, 1, &configs) &&
      configs > 0) {
    EGLContext context = create(display, config, EGL_NO_CONTEXT, context_wanted);
    if (context != EGL_NO_CONTEXT) {
      if (make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        if (const GLubyte* text = get_string(GL_RENDERER))
          renderer = std::string(reinterpret_cast<const char*>(text));
        make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      destroy(display, context);
    }
  }
  terminate(display);
  release();
  return renderer;
}

// Whether the machine has a GPU that Mesa could draw with: a DRM render node. Without one only a
// software rasterizer can answer, which the probe below would take some 150 ms to find out.
bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dri, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool software_gl_renderer(std::string_view renderer) {
  std::string lower(renderer);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

bool choose_cpu_rendering_without_gpu() {
  // The user's own choice stands, whatever it is.
  if (const char* chosen = std::getenv(kCpuRendering)) return std::string_view(chosen) == "1";
  if (has_render_node("/dev/dri")) {
    const std::optional<std::string> renderer = gl_renderer();
    if (renderer && !software_gl_renderer(*renderer)) return false;
  }
  setenv(kCpuRendering, "1", 0);
  setenv(kNoDmabufRenderer, "1", 0);
  return true;
}

void choose_script_engine_options() {
  // JavaScriptCore compiles a function to machine code once it has run 500 times (100 when it
  // was compiled before), which the page's first render alone reaches for much of React: some
  // 4 MiB of code and compiler data the idle window keeps. From 10,000 runs only code that keeps
  // running (the live views' redraws) is compiled; the first render runs as fast either way.
  setenv("JSC_thresholdForJITAfterWarmUp", "10000", 0);
  setenv("JSC_thresholdForJITSoon", "10000", 0);
  // Its young-generation collections leave what outlived one collection for a full one, which
  // may not come for a long while: over 400 pipeline runs, each re-rendering the page, its heap
  // after collection grew from 10 to 37 MB with no full one, and the allocator keeps the pages it
  // grew to. Every collection is a full one instead: our pages' live heap is some 13 MB, so that
  // costs little, and the garbage goes at each collection.
  setenv("JSC_useGenerationalGC", "0", 0);
  // By its own rules it collects once the heap reaches 32 MB or some four times what lived
  // after the last collection, whichever is more: during pipeline runs, whose events redraw the
  // page, the heap climbed from 10 to 38 MB before each collection, and the allocators keep the
  // pages of that high-water mark. Collecting after every 4 MB allocated instead costs a full
  // collection of the small live heap (a few ms) every second or so of runs, which the page's
  // CPU during runs does not show.
  setenv("JSC_gcMaxHeapSize", "4194304", 0);
  // Its optimising tiers, which compile the hottest functions again (and the hottest of those once
  // more), kept reaching more of the page's code as pipeline runs went on, and the web process
  // keeps that code and the compilers' data: over 1,000 runs its written pages grew by some
  // 10 MiB and ended 13 MiB above what they reach with the page's code left at the first
  // machine-code tier, whose growth is some 4 MiB, at a few percent more of the page's CPU a run.
  setenv("JSC_useDFGJIT", "0", 0);
  // The web process reads these at its start; a value the user set stands.
}

namespace {

// WebKit opens an EGL display in this process as the first page starts loading, before it hands
// the web process its parameters. Drawn on the CPU without DMA-BUF buffers, the frames reach this
// process as shared memory and nothing here draws with GL, yet that display loads Mesa's driver
// and its LLVM: some 70 ms of the window thread relocating symbols and some 10 MiB of written
// pages kept for good. GL's dispatch library reads its list of drivers once, at its first call:
// made here with an empty list, it finds none for this process, and WebKit goes on without a
// display of its own. The web process, started later with the list as it was, keeps its GL.
void keep_gl_drivers_out() {
  const char* dmabuf_off = std::getenv(kNoDmabufRenderer);
  if (!dmabuf_off || std::string_view(dmabuf_off) != "1") return;
  // Drivers the user chose stand.
  if (std::getenv(kEglVendorFiles) || std::getenv(kEglVendorDirs)) return;
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return;
  // WebKit links the library itself, so it stays loaded (and its list read) after this handle.
  auto query = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(dlsym(egl, "eglQueryString"));
  if (query) {
    setenv(kEglVendorFiles, "", 1);
    (void)query(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    unsetenv(kEglVendorFiles);
  }
  dlclose(egl);
}

}  // namespace

namespace {
// Whether GDK's OpenGL was switched off here, and so is for the web processes WebKit starts.
bool g_gdk_gl_switched_off = false;
}  // namespace

bool init_gtk(bool cpu_rendering) {
  // Drawn on the CPU, the window never uses GDK's OpenGL, yet GDK probes GLX while it opens the
  // display, which loads Mesa's software driver and its LLVM into this process (some 5 MiB
  // private). GDK reads GDK_GL only then, so it is set for that call alone: programs this one
  // starts later keep their own GL.
  const bool switch_off_gl = cpu_rendering && !std::getenv(kGdkGl);
  if (switch_off_gl) setenv(kGdkGl, "disable", 1);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (switch_off_gl) unsetenv(kGdkGl);
  if (opened && cpu_rendering) keep_gl_drivers_out();
  g_gdk_gl_switched_off = opened && switch_off_gl;
  return opened;
}

namespace {

// WebKit's libraries whose own symbols a web process's loader looks up most often, most first
// (the build's list: see shell/CMakeLists.txt), as this process has them loaded. Preloaded, they
// come first in the web process's search order, so its thousands of references to them resolve
// as before but sooner. Only libraries loaded here by their full path are named, so a process
// never finds one missing.
std::string early_libraries_preload() {
  std::vector<std::pair<std::string_view, std::string>> wanted;
  std::string_view names = TALVICK_WEBKIT_EARLY_LIBRARIES;
  while (!names.empty()) {
    const auto space = names.find(' ');
    const std::string_view name = names.substr(0, space);
    if (!name.empty()) wanted.emplace_back(name, std::string());
    names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
  }
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& list = *static_cast<std::vector<std::pair<std::string_view, std::string>>*>(data);
        const std::string_view path = info->dlpi_name ? info->dlpi_name : "";
        if (!path.starts_with('/')) return 0;
        const std::string_view base = path.substr(path.rfind('/') + 1);
        for (auto& [name, found] : list)
          if (found.empty() && base == name) found = path;
        return 0;
      },
      &wanted);
  std::string preload;
  for (const auto& [name, found] : wanted) {
    // A path the loader would split is left out.
    if (found.empty() || found.find_first_of(" :\t\n") != std::string::npos) continue;
    if (!preload.empty()) preload += ':';
    preload += found;
  }
  return preload;
}

}  // namespace

// The web process opens the display through GDK as well, and its GDK probes GLX just the same:
// Mesa's GLX driver, its libraries and the visuals' configurations, a few ms of the web process's
// start before it can fetch the page and some 0.2 MiB it writes. It draws through EGL, never
// through GDK's GL, so GDK_GL is set while WebKit starts it (WebKit spawns it within the call
// that loads a page) and for no other program.
// WebKit's most looked-up libraries are preloaded for it the same way, a preload the user set
// standing.
WebProcessStart::WebProcessStart()
    : set_(g_gdk_gl_switched_off && !std::getenv(kGdkGl)), preload_(!std::getenv(kPreload)) {
  if (set_) setenv(kGdkGl, "disable", 1);
  if (preload_) {
    static const std::string early = early_libraries_preload();
    preload_ = !early.empty();
    if (preload_) setenv(kPreload, early.c_str(), 1);
  }
}

WebProcessStart::~WebProcessStart() {
  if (set_) unsetenv(kGdkGl);
  if (preload_) unsetenv(kPreload);
}

}  // namespace talvick::shell::gtk
