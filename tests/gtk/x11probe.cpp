// ks_x11probe: looks at the program's window from outside, as a user would.
//   wait TITLE SECONDS          prints the window's size as WxH once it is mapped
//   painted TITLE SECONDS OUT   waits until the window shows more than its background; writes
//                               the window's pixels to OUT (PPM)
//   resize TITLE W H            asks for a new size
//   close TITLE                 asks the window to close, as the title bar's close button does
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

// A tool that lives for one command: what Xlib keeps until exit is no leak of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// Windows come and go while the tree is walked (WebKit's helpers, tooltips); a request about one
// that has just gone is not a failure of the probe.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Window find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

Window wait_for(Display* d, const std::string& title, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (Window w = find(d, DefaultRootWindow(d), title)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

// Share of pixels that differ from the most common one, and the number of colours seen, below
// the menu bar (whose text alone must not count as a painted page).
constexpr int kMenuBar = 40;
bool painted(Display* d, Window w, const char* out) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  std::set<unsigned long> colours;
  std::map<unsigned long, long> counts;
  for (int y = kMenuBar; y < a.height; y += 4)
    for (int x = 0; x < a.width; x += 4) ++counts[XGetPixel(img, x, y)];
  unsigned long bg = 0;
  long most = -1;
  for (auto [p, n] : counts)
    if (n > most) bg = p, most = n;
  long differ = 0;
  FILE* f = out ? std::fopen(out, "wb") : nullptr;
  if (f) std::fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      if (y >= kMenuBar) {
        if (colours.size() < 4096) colours.insert(p);
        if (p != bg) ++differ;
      }
      if (f) {
        unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xff),
                                static_cast<unsigned char>((p >> 8) & 0xff),
                                static_cast<unsigned char>(p & 0xff)};
        std::fwrite(rgb, 1, 3, f);
      }
    }
  if (f) std::fclose(f);
  XDestroyImage(img);
  double share = double(differ) / (double(a.width) * (a.height - kMenuBar));
  std::printf("background #%06lx, %zu colours, %.2f%% other pixels\n", bg & 0xffffff, colours.size(),
              share * 100);
  // Text and boxes on the page: many colours from antialiasing, a visible share of the area.
  return colours.size() >= 16 && share > 0.01;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ks_x11probe wait|painted|resize|close TITLE ...\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "ks_x11probe: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_error);
  std::string cmd = argv[1], title = argv[2];
  double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  Window w = wait_for(d, title, cmd == "wait" || cmd == "painted" ? seconds : 5);
  if (!w) {
    std::fprintf(stderr, "ks_x11probe: no window titled %s\n", title.c_str());
    return 1;
  }
  if (cmd == "wait") {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    std::printf("%dx%d\n", a.width, a.height);
    return 0;
  }
  if (cmd == "painted") {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      if (painted(d, w, argc > 4 ? argv[4] : nullptr)) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < end);
    return 1;
  }
  if (cmd == "resize" && argc == 5) {
    XResizeWindow(d, w, std::atoi(argv[3]), std::atoi(argv[4]));
    XSync(d, False);
    return 0;
  }
  if (cmd == "close") {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    return 0;
  }
  std::fprintf(stderr, "ks_x11probe: unknown command %s\n", cmd.c_str());
  return 2;
}
