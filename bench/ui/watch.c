/* Watches a window from outside, about every 10 ms, and prints two times in seconds after START
 * (a Unix time): when the window first shows more than its background, and when it shows the
 * sidebar (a white region left of the page, with the blue of the active entry above it; with
 * "any" the first painted frame counts). Prints 0 for a time not reached within SECONDS.
 * Usage: watch TITLE SECONDS START any|sidebar
 *
 * With "click", presses and releases the first mouse button at X, Y of the page (CSS pixels of
 * a page PAGE_HEIGHT high at the bottom of the window, as the web view sits) as a user's mouse
 * does (XTest), and prints the seconds from the press to the first frame in which the sidebar's
 * region looks different (its background changes with the theme), or 0 when that does not
 * happen within SECONDS. The pointer then leaves the window.
 * Usage: watch click TITLE X Y PAGE_HEIGHT SECONDS */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int ignore(Display *d, XErrorEvent *e) { (void)d; (void)e; return 0; }

static Window find(Display *d, Window w, const char *title) {
  char *name = NULL;
  if (XFetchName(d, w, &name) && name) {
    int match = !strcmp(name, title);
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *kids = NULL, found = 0;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

/* Share in percent of the pixels of a region within 6% of a colour on every channel. */
static int share(XImage *img, int x0, int y0, int w, int h, unsigned long rgb) {
  long near = 0, all = 0;
  for (int y = y0; y < y0 + h && y < img->height; y += 2)
    for (int x = x0; x < x0 + w && x < img->width; x += 2) {
      unsigned long p = XGetPixel(img, x, y);
      int ok = 1;
      for (int s = 0; s < 24; s += 8) ok &= abs((int)((p >> s) & 255) - (int)((rgb >> s) & 255)) <= 15;
      near += ok;
      ++all;
    }
  return all ? (int)(near * 100 / all) : 0;
}

/* More than the background: at least 16 colours and 1% of the pixels below the menu bar apart
 * from the most common one (sampled). */
static int painted(XImage *img) {
  enum { kMenuBar = 40, kMax = 64 };
  unsigned long seen[kMax];
  long count[kMax], all = 0;
  int kinds = 0;
  for (int y = kMenuBar; y < img->height; y += 4)
    for (int x = 0; x < img->width; x += 4) {
      unsigned long p = XGetPixel(img, x, y) & 0xffffff;
      int i = 0;
      while (i < kinds && seen[i] != p) ++i;
      if (i == kinds && kinds < kMax) seen[kinds] = p, count[kinds++] = 0;
      if (i < kinds) ++count[i];
      ++all;
    }
  long most = 0;
  for (int i = 0; i < kinds; ++i) if (count[i] > most) most = count[i];
  return kinds >= 16 && all - most > all / 100;
}

/* Share in percent of the sampled pixels of a region that differ from the same pixel of BEFORE
 * by more than 6% on some channel. */
static int changed(XImage *img, XImage *before) {
  long moved = 0, all = 0;
  for (int y = 0; y < img->height && y < before->height; y += 2)
    for (int x = 0; x < img->width && x < before->width; x += 2) {
      unsigned long p = XGetPixel(img, x, y), q = XGetPixel(before, x, y);
      int differs = 0;
      for (int s = 0; s < 24; s += 8) differs |= abs((int)((p >> s) & 255) - (int)((q >> s) & 255)) > 15;
      moved += differs;
      ++all;
    }
  return all ? (int)(moved * 100 / all) : 0;
}

static int click(int argc, char **argv) {
  if (argc < 7) return 2;
  const char *title = argv[2];
  int x = atoi(argv[3]), y = atoi(argv[4]), page = atoi(argv[5]);
  double limit = atof(argv[6]);
  Display *d = XOpenDisplay(NULL);
  if (!d) return 1;
  XSetErrorHandler(ignore);
  int ev, er, major, minor;
  if (!XTestQueryExtension(d, &ev, &er, &major, &minor)) return 1;
  Window w = find(d, DefaultRootWindow(d), title), child;
  if (!w) return 1;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 1;
  int rx, ry;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, a.height - page + y, &rx, &ry, &child);
  /* The sidebar below its header and navigation: plain background in either theme. */
  enum { kX = 20, kY = 600, kW = 200, kH = 200 };
  XImage *before = XGetImage(d, w, kX, kY, kW, kH, AllPlanes, ZPixmap);
  if (!before) return 1;
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XSync(d, False);
  struct timespec settle = {0, 100 * 1000 * 1000};
  nanosleep(&settle, NULL);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  double start = now(), end = start + limit, shown = 0;
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  while (now() < end && !shown) {
    XImage *img = XGetImage(d, w, kX, kY, kW, kH, AllPlanes, ZPixmap);
    if (img) {
      if (changed(img, before) > 50) shown = now() - start;
      XDestroyImage(img);
    }
    struct timespec pause = {0, 2 * 1000 * 1000};
    if (!shown) nanosleep(&pause, NULL);
  }
  XDestroyImage(before);
  /* Off the window (the screen's far corner), so that no hover state stays behind. */
  XTestFakeMotionEvent(d, -1, DisplayWidth(d, DefaultScreen(d)) - 1, DisplayHeight(d, DefaultScreen(d)) - 1, CurrentTime);
  XSync(d, False);
  printf("%.3f\n", shown);
  return 0;
}

int main(int argc, char **argv) {
  if (argc > 1 && !strcmp(argv[1], "click")) return click(argc, argv);
  if (argc < 5) return 2;
  const char *title = argv[1];
  double start = atof(argv[3]), end = now() + atof(argv[2]), first = 0, shown = 0;
  int any = !strcmp(argv[4], "any");
  Display *d = XOpenDisplay(NULL);
  if (!d) return 1;
  XSetErrorHandler(ignore);
  Window w = 0;
  while (now() < end && !shown) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    if (!w) w = find(d, DefaultRootWindow(d), title);
    XWindowAttributes a;
    XImage *img = w && XGetWindowAttributes(d, w, &a)
                      ? XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap) : NULL;
    if (!img) { w = 0; nanosleep(&pause, NULL); continue; }
    double t = now() - start;
    if (painted(img)) {
      if (!first) first = t;
      if (any || (share(img, 20, 400, 200, 300, 0xffffff) > 90 && share(img, 0, 60, 256, 200, 0x2563eb) > 5))
        shown = t;
    }
    XDestroyImage(img);
    nanosleep(&pause, NULL);
  }
  printf("%.2f %.2f\n", first, shown);
  return 0;
}
