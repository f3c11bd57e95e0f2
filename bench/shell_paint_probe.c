/* Starts a program and reports when its window first shows drawn content.
 *   shell_paint_probe TITLE TIMEOUT_MS PROGRAM [ARGS...]
 * Prints "<milliseconds> <pid>" once a mapped top-level window named TITLE
 * holds at least a few hundred pixels that differ from its most common colour
 * (text has been painted). The program keeps running. Exit 1 on time-out. */
#include <X11/Xlib.h>
#include <fcntl.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static Window find_window(Display *d, Window w, const char *title) {
  char *name = NULL;
  XWindowAttributes a;
  if (XFetchName(d, w, &name) && name) {
    int match = strcmp(name, title) == 0;
    XFree(name);
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width > 100) return w;
  }
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; i++) found = find_window(d, kids[i], title);
    if (kids) XFree(kids);
  }
  return found;
}

static int painted(Display *d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 0;
  XImage *img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long base = XGetPixel(img, a.width / 2, a.height - 2);
  long differ = 0;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2)
      if (XGetPixel(img, x, y) != base) differ++;
  XDestroyImage(img);
  return differ > 200;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "Aufruf: shell_paint_probe TITEL ZEITLIMIT_MS PROGRAMM [ARGUMENTE...]\n");
    return 2;
  }
  const char *title = argv[1];
  double limit = atof(argv[2]);
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "keine Anzeige\n");
    return 2;
  }
  double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    /* The program's output must not hold the caller's pipe open. */
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  while (now_ms() - start < limit) {
    Window w = find_window(d, DefaultRootWindow(d), title);
    if (w && painted(d, w)) {
      printf("%.0f %d\n", now_ms() - start, (int)pid);
      return 0;
    }
    usleep(5000);
  }
  fprintf(stderr, "kein Bild nach %.0f ms\n", limit);
  printf("- %d\n", (int)pid);
  return 1;
}
