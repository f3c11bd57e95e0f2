/* The floor for the real-window chat benchmark: the smallest WebKitGTK
 * window of the program's size, in the same environment (no compositing),
 * whose page does the least a chat list that follows a streamed answer must
 * do in every frame. One box of the list's size holds 200 paragraphs of plain
 * text; each animation frame appends every token due by then (" w<n>",
 * PER_SECOND of them a second, a new paragraph after each hundredth, as the
 * stand-in bridge writes them) and scrolls the box to its end. No framework, no Markdown, no host.
 *   chat_floor X Y WIDTH HEIGHT SECONDS PER_SECOND
 * (the box where the chat list stands in the program's 1400 × 900 window)
 * Prints one line "floor <JSON>": the frames, the frame gaps (p50, p95, max,
 * how many over 50 ms, in ms) and the frames in each second; then
 *   shm <bytes> <first write ms> <second write ms>
 * the time to fill a fresh shared-memory buffer of one such frame (the web
 * process paints each frame into a new one) and to fill it again, the median
 * of 9. Then it quits. What this window cannot draw in time, no page in this
 * WebKit on this machine can. */
#define _GNU_SOURCE
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char *PAGE_FORMAT =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;height:100%%;overflow:hidden;background:#1e1e1e;color:#ccc;font:14px/1.5 sans-serif}"
    "#list{position:absolute;left:%dpx;top:%dpx;width:%dpx;height:%dpx;overflow-y:auto;padding:16px;box-sizing:border-box}"
    "p{margin:0 0 8px}"
    "</style></head><body><div id=\"list\"></div><script>"
    "const list = document.getElementById('list');"
    "const words = 'Der Agent liest die Datei, ändert zwei Zeilen und erklärt, warum der Test jetzt besteht'.split(' ');"
    "for (let i = 0; i < 200; i++) {"
    "  const p = document.createElement('p'); p.textContent = words.concat(words, words).join(' '); list.appendChild(p);"
    "}"
    "let last = document.createElement('p'); list.appendChild(last);"
    "const seconds = %d, perSecond = %d, frames = []; let n = 0, start = 0;"
    "function tick(t) {"
    "  if (!start) start = t;"
    "  frames.push(t);"
    "  let add = ''; const due = Math.floor(((t - start) * perSecond) / 1000) + 1;"
    "  for (; n < due; n++) {"
    "    add += ' w' + n;"
    "    if (n %% 100 === 99) { last.append(add); add = ''; last = document.createElement('p'); list.appendChild(last); }"
    "  }"
    "  last.append(add);"
    "  list.scrollTop = list.scrollHeight;"
    "  if (t - start < seconds * 1000) { requestAnimationFrame(tick); return; }"
    "  const gaps = frames.slice(1).map((f, i) => f - frames[i]).sort((a, b) => a - b);"
    "  const at = (q) => gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * q))];"
    "  const perSecondFrames = Array.from({ length: seconds },"
    "    (_, k) => frames.filter((f) => f >= start + k * 1000 && f < start + (k + 1) * 1000).length);"
    "  document.title = 'floor ' + JSON.stringify({ frames: frames.length, p50: at(0.5), p95: at(0.95),"
    "    max: gaps[gaps.length - 1], over50: gaps.filter((g) => g > 50).length, perSecond: perSecondFrames });"
    "}"
    "setTimeout(() => requestAnimationFrame(tick), 1000);"
    "</script></body></html>";

static size_t frame_bytes;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* Fills a fresh shared-memory buffer of one frame, then the same one again. */
static void measure_shared_memory(void) {
  double first[9], again[9];
  for (int i = 0; i < 9; i++) {
    int fd = memfd_create("chat-floor", MFD_CLOEXEC);
    if (fd < 0) return;
    if (ftruncate(fd, (off_t)frame_bytes) != 0) {
      close(fd);
      return;
    }
    char *p = mmap(NULL, frame_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return;
    double a = now_ms();
    memset(p, 1, frame_bytes);
    double b = now_ms();
    memset(p, 2, frame_bytes);
    double c = now_ms();
    munmap(p, frame_bytes);
    first[i] = b - a;
    again[i] = c - b;
  }
  qsort(first, 9, sizeof first[0], by_value);
  qsort(again, 9, sizeof again[0], by_value);
  printf("shm %zu %.2f %.2f\n", frame_bytes, first[4], again[4]);
}

static void on_title(WebKitWebView *view, GParamSpec *spec, gpointer data) {
  (void)spec;
  (void)data;
  const char *title = webkit_web_view_get_title(view);
  if (title && g_str_has_prefix(title, "floor ")) {
    printf("%s\n", title);
    measure_shared_memory();
    fflush(stdout);
    gtk_main_quit();
  }
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 7) {
    fprintf(stderr, "Aufruf: chat_floor X Y BREITE HÖHE SEKUNDEN JE_SEKUNDE\n");
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]), width = atoi(argv[3]), height = atoi(argv[4]);
  int seconds = atoi(argv[5]), per_second = atoi(argv[6]);
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || seconds <= 0 || per_second <= 0) {
    fprintf(stderr, "chat_floor: Lage und Größe ab 0, Breite, Höhe, Sekunden und Rate über 0\n");
    return 2;
  }
  frame_bytes = (size_t)width * (size_t)height * 4;
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Boden");
  gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  gtk_container_add(GTK_CONTAINER(win), view);
  char *page = g_strdup_printf(PAGE_FORMAT, x, y, width, height, seconds, per_second);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  g_free(page);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
