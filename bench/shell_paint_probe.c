/* Starts a program and watches what its window shows, frame by frame.
 *
 *   shell_paint_probe run REFERENCE REGIONS LIMIT_MS LOG PROGRAM [ARGS...]
 *     Starts PROGRAM (its standard output and error appended to LOG), then
 *     polls its top-level window (the largest mapped one whose _NET_WM_PID is
 *     the program's) and prints, in milliseconds since the start:
 *       start_wall <wall-clock ms of the start>
 *       pid <pid>
 *       line <ms> <text>        each line the program wrote, when it was seen
 *       window <ms>             the window is mapped
 *       paint <ms>              the first frame with drawn content (a
 *                               placeholder counts)
 *       complete <ms> <differing> <allowed> <compared>
 *                               the first frame that shows what REFERENCE
 *                               shows inside each of REGIONS: in each, at
 *                               most 1 % of the reference's drawn pixels
 *                               there (those not of its most common colour)
 *                               and at most 0.1 % of its pixels differ (at
 *                               least 16 may), so a blinking caret or a
 *                               scroll bar does not count but a placeholder
 *                               text does
 *     or "incomplete <fewest differing> <compared>" when LIMIT_MS passed
 *     first (exit 1). The program keeps running.
 *   shell_paint_probe grab PID OUT
 *     Writes the window of PID as it is now to OUT (the REFERENCE format:
 *     width and height as two 32-bit numbers, then one 32-bit pixel each).
 *
 * REGIONS is "x,y,w,h;x,y,w,h…" in window pixels ("all" for the whole
 * window). With TW_PROBE_DUMP set, the first complete frame is written
 * there too (same format), to look at. The pointer is moved off the window first, so no hover effect
 * differs between runs. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static double wall_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static long window_pid(Display *d, Window w) {
  static Atom pid_atom;
  if (!pid_atom) pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char *data = NULL;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1 && format == 32)
    pid = (long)*(unsigned long *)data;
  if (data) XFree(data);
  return pid;
}

/* The largest viewable top-level window of `pid` (0 when there is none). */
static Window find_window(Display *d, long pid, int *width, int *height) {
  Window root, parent, *kids = NULL, best = 0;
  unsigned n = 0;
  long best_area = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable || a.width <= 100) continue;
    if (window_pid(d, kids[i]) != pid) continue;
    long area = (long)a.width * a.height;
    if (area > best_area) {
      best_area = area;
      best = kids[i];
      *width = a.width;
      *height = a.height;
    }
  }
  if (kids) XFree(kids);
  return best;
}

/* A window grab through shared memory (fast), or XGetImage without it. */
struct grabber {
  Display *d;
  int shm;
  XShmSegmentInfo info;
  XImage *img;
  int width, height;
};

static void grabber_free(struct grabber *g) {
  if (!g->img) return;
  if (g->shm) {
    XShmDetach(g->d, &g->info);
    XDestroyImage(g->img);
    shmdt(g->info.shmaddr);
  } else {
    XDestroyImage(g->img);
  }
  g->img = NULL;
}

static int grab(struct grabber *g, Window w, int width, int height) {
  if (g->img && (g->width != width || g->height != height)) grabber_free(g);
  if (g->shm && !g->img) {
    XWindowAttributes a;
    XGetWindowAttributes(g->d, w, &a);
    g->img = XShmCreateImage(g->d, a.visual, a.depth, ZPixmap, NULL, &g->info, width, height);
    if (g->img) {
      g->info.shmid = shmget(IPC_PRIVATE, (size_t)g->img->bytes_per_line * height, IPC_CREAT | 0600);
      g->info.shmaddr = g->img->data = shmat(g->info.shmid, NULL, 0);
      g->info.readOnly = False;
      XShmAttach(g->d, &g->info);
      shmctl(g->info.shmid, IPC_RMID, NULL);
      g->width = width;
      g->height = height;
    } else {
      g->shm = 0;
    }
  }
  if (g->shm) return XShmGetImage(g->d, w, g->img, 0, 0, AllPlanes) ? 1 : 0;
  if (g->img) XDestroyImage(g->img);
  g->img = XGetImage(g->d, w, 0, 0, width, height, AllPlanes, ZPixmap);
  g->width = width;
  g->height = height;
  return g->img != NULL;
}

static uint32_t pixel(const struct grabber *g, int x, int y) {
  if (g->img->bits_per_pixel == 32)
    return *(const uint32_t *)(g->img->data + (size_t)y * g->img->bytes_per_line + (size_t)x * 4) & 0xffffff;
  return (uint32_t)XGetPixel(g->img, x, y) & 0xffffff;
}

struct region {
  int x, y, w, h;
};

static int parse_regions(const char *text, struct region *out, int max, int width, int height) {
  if (strcmp(text, "all") == 0) {
    out[0] = (struct region){0, 0, width, height};
    return 1;
  }
  int n = 0;
  const char *p = text;
  while (*p && n < max) {
    struct region r;
    if (sscanf(p, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) != 4) break;
    if (r.x < 0) r.w += r.x, r.x = 0;
    if (r.y < 0) r.h += r.y, r.y = 0;
    if (r.x + r.w > width) r.w = width - r.x;
    if (r.y + r.h > height) r.h = height - r.y;
    if (r.w > 0 && r.h > 0) out[n++] = r;
    p = strchr(p, ';');
    if (!p) break;
    p++;
  }
  return n;
}

static int by_value(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
  return x < y ? -1 : x > y;
}

/* How many compared pixels of one region may differ from the reference: 1 %
 * of its drawn pixels there, at most 0.1 % of the region's, at least 16. */
static long allowed_difference(const uint32_t *ref, int ref_w, const struct region *r) {
  size_t count = (size_t)((r->w + 1) / 2) * ((r->h + 1) / 2);
  uint32_t *v = malloc(count * sizeof *v);
  size_t k = 0;
  for (int y = r->y; y < r->y + r->h; y += 2)
    for (int x = r->x; x < r->x + r->w; x += 2) v[k++] = ref[(size_t)y * ref_w + x];
  qsort(v, k, sizeof *v, by_value);
  size_t best = 0, run = 0;
  for (size_t i = 0; i < k; i++) {
    run = (i > 0 && v[i] == v[i - 1]) ? run + 1 : 1;
    if (run > best) best = run;
  }
  free(v);
  long drawn = (long)(k - best), allowed = drawn / 100;
  if (allowed > (long)k / 1000) allowed = (long)k / 1000;
  return allowed < 16 ? 16 : allowed;
}

static void pointer_away(Display *d) {
  Screen *s = DefaultScreenOfDisplay(d);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, WidthOfScreen(s) - 1, HeightOfScreen(s) - 1);
  XSync(d, False);
}

static int write_image(const struct grabber *g, const char *out) {
  FILE *f = fopen(out, "wb");
  if (!f) {
    perror(out);
    return 1;
  }
  uint32_t dims[2] = {(uint32_t)g->width, (uint32_t)g->height};
  fwrite(dims, sizeof dims, 1, f);
  for (int y = 0; y < g->height; y++)
    for (int x = 0; x < g->width; x++) {
      uint32_t p = pixel(g, x, y);
      fwrite(&p, sizeof p, 1, f);
    }
  fclose(f);
  return 0;
}

static int grab_mode(Display *d, long pid, const char *out) {
  int width = 0, height = 0;
  Window w = find_window(d, pid, &width, &height);
  if (!w) {
    fprintf(stderr, "kein Fenster des Prozesses %ld\n", pid);
    return 1;
  }
  struct grabber g = {.d = d, .shm = XShmQueryExtension(d)};
  if (!grab(&g, w, width, height)) {
    fprintf(stderr, "Fensterbild nicht lesbar\n");
    return 1;
  }
  int rc = write_image(&g, out);
  grabber_free(&g);
  return rc;
}

/* New complete lines of the log since the last call, each printed with `t`. */
static void read_log(FILE *log, char *pending, size_t cap, double t) {
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, log)) > 0) {
    for (size_t i = 0; i < n; i++) {
      size_t len = strlen(pending);
      if (chunk[i] == '\n') {
        printf("line %.1f %s\n", t, pending);
        pending[0] = 0;
      } else if (len + 1 < cap) {
        pending[len] = chunk[i];
        pending[len + 1] = 0;
      }
    }
  }
  clearerr(log);
}

int main(int argc, char **argv) {
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "keine Anzeige (DISPLAY)\n");
    return 2;
  }
  if (argc == 4 && strcmp(argv[1], "grab") == 0) return grab_mode(d, atol(argv[2]), argv[3]);
  if (argc < 7 || strcmp(argv[1], "run") != 0) {
    fprintf(stderr,
            "Aufruf: shell_paint_probe run REFERENZ REGIONEN ZEITLIMIT_MS LOG PROGRAMM [ARGUMENTE...]\n"
            "        shell_paint_probe grab PID DATEI\n");
    return 2;
  }
  const char *ref_path = argv[2], *regions_text = argv[3], *log_path = argv[5];
  double limit = atof(argv[4]);

  FILE *rf = fopen(ref_path, "rb");
  uint32_t dims[2];
  if (!rf || fread(dims, sizeof dims, 1, rf) != 1) {
    fprintf(stderr, "Referenzbild %s nicht lesbar\n", ref_path);
    return 2;
  }
  int ref_w = (int)dims[0], ref_h = (int)dims[1];
  uint32_t *ref = malloc((size_t)ref_w * ref_h * sizeof *ref);
  if (fread(ref, sizeof *ref, (size_t)ref_w * ref_h, rf) != (size_t)ref_w * ref_h) {
    fprintf(stderr, "Referenzbild %s unvollständig\n", ref_path);
    return 2;
  }
  fclose(rf);
  struct region regions[16];
  int nregions = parse_regions(regions_text, regions, 16, ref_w, ref_h);
  if (nregions == 0) {
    fprintf(stderr, "keine Regionen in \"%s\"\n", regions_text);
    return 2;
  }
  long allowed_in[16], allowed = 0;
  for (int r = 0; r < nregions; r++) allowed += allowed_in[r] = allowed_difference(ref, ref_w, &regions[r]);

  pointer_away(d);
  int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  FILE *log = fopen(log_path, "r");
  if (fd < 0 || !log) {
    perror(log_path);
    return 2;
  }
  fseek(log, 0, SEEK_END);
  char pending[1024] = "";

  double start = now_ms();
  printf("start_wall %.3f\n", wall_ms());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    execvp(argv[6], argv + 6);
    _exit(127);
  }
  close(fd);
  printf("pid %d\n", (int)pid);
  fflush(stdout);

  struct grabber g = {.d = d, .shm = XShmQueryExtension(d)};
  int shown = 0, painted = 0;
  long best = -1, compared = 0;
  uint64_t last_hash = 0;
  while (now_ms() - start < limit) {
    double t = now_ms() - start;
    read_log(log, pending, sizeof pending, t);
    int width = 0, height = 0;
    Window w = find_window(d, pid, &width, &height);
    if (w && !shown) {
      printf("window %.1f\n", t);
      shown = 1;
    }
    if (w && grab(&g, w, width, height)) {
      /* Every second pixel each way: enough for text, a quarter of the work. */
      uint64_t hash = 1469598103934665603ull;
      for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) hash = (hash ^ pixel(&g, x, y)) * 1099511628211ull;
      if (hash != last_hash) {
        last_hash = hash;
        if (!painted) {
          uint32_t base = pixel(&g, width / 2, height - 2);
          long differ = 0;
          for (int y = 0; y < height; y += 2)
            for (int x = 0; x < width; x += 2) differ += pixel(&g, x, y) != base;
          if (differ > 50) {
            printf("paint %.1f\n", t);
            painted = 1;
          }
        }
        if (width == ref_w && height == ref_h) {
          long differ = 0;
          int within = 1;
          compared = 0;
          for (int r = 0; r < nregions; r++) {
            long here = 0;
            for (int y = regions[r].y; y < regions[r].y + regions[r].h; y += 2)
              for (int x = regions[r].x; x < regions[r].x + regions[r].w; x += 2) {
                compared++;
                here += pixel(&g, x, y) != ref[(size_t)y * ref_w + x];
              }
            within = within && here <= allowed_in[r];
            differ += here;
          }
          if (best < 0 || differ < best) best = differ;
          if (within) {
            read_log(log, pending, sizeof pending, t);
            printf("complete %.1f %ld %ld %ld\n", t, differ, allowed, compared);
            const char *dump = getenv("TW_PROBE_DUMP");
            if (dump && *dump) write_image(&g, dump);
            fflush(stdout);
            return 0;
          }
        } else if (best < 0) {
          printf("size %dx%d (Referenz %dx%d)\n", width, height, ref_w, ref_h);
          best = 0x7fffffff;
        }
      }
    }
    fflush(stdout);
    usleep(2000);
  }
  printf("incomplete %ld %ld %ld\n", best, allowed, compared);
  fflush(stdout);
  return 1;
}
