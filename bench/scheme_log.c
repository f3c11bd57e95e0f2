/* The page origin's requests, logged from outside the program: loaded with
 * LD_PRELOAD into a program that registers a WebKit URI scheme, it wraps the
 * scheme's handler and appends one line per request to the file named by
 * TW_BENCH_SCHEME_LOG:
 *   <start ms> <end ms> <status> <bytes served> <uri>
 * (wall clock, milliseconds with three decimals; bytes as the handler gave
 * them to WebKit). It takes itself out of LD_PRELOAD at load, so the web,
 * network and bridge processes the program starts do not carry it. It links
 * no WebKit library: the real functions are found with dlsym(RTLD_NEXT). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef void (*scheme_cb)(void *request, void *user_data);
typedef void (*register_fn)(void *context, const char *scheme, scheme_cb cb, void *user_data, void (*destroy)(void *));
typedef void *(*response_new_fn)(void *stream, int64_t length);
typedef void (*set_status_fn)(void *response, unsigned status, const char *reason);
typedef const char *(*get_uri_fn)(void *request);

struct wrapped {
  scheme_cb cb;
  void *user_data;
};

static FILE *log_file;
static int64_t last_length = -1;
static unsigned last_status;

__attribute__((constructor)) static void take_out_of_preload(void) {
  const char *path = getenv("TW_BENCH_SCHEME_LOG");
  if (path && *path) log_file = fopen(path, "a");
  unsetenv("LD_PRELOAD");
}

static double wall_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void logged_handler(void *request, void *data) {
  struct wrapped *w = data;
  static get_uri_fn get_uri;
  if (!get_uri) get_uri = (get_uri_fn)dlsym(RTLD_NEXT, "webkit_uri_scheme_request_get_uri");
  const char *uri = get_uri ? get_uri(request) : "?";
  char *copy = strdup(uri ? uri : "?");
  double start = wall_ms();
  last_length = -1;
  last_status = 0;
  w->cb(request, w->user_data);
  double end = wall_ms();
  if (log_file) {
    fprintf(log_file, "%.3f %.3f %u %lld %s\n", start, end, last_status, (long long)last_length, copy);
    fflush(log_file);
  }
  free(copy);
}

void webkit_web_context_register_uri_scheme(void *context, const char *scheme, scheme_cb cb, void *user_data,
                                            void (*destroy)(void *)) {
  register_fn real = (register_fn)dlsym(RTLD_NEXT, "webkit_web_context_register_uri_scheme");
  struct wrapped *w = malloc(sizeof *w);
  w->cb = cb;
  w->user_data = user_data;
  /* The wrapper lives as long as the context; the original destroy notify
   * is not called, which a benchmark run can afford. */
  (void)destroy;
  real(context, scheme, logged_handler, w, NULL);
}

void *webkit_uri_scheme_response_new(void *stream, int64_t length) {
  response_new_fn real = (response_new_fn)dlsym(RTLD_NEXT, "webkit_uri_scheme_response_new");
  last_length = length;
  return real(stream, length);
}

void webkit_uri_scheme_response_set_status(void *response, unsigned status, const char *reason) {
  set_status_fn real = (set_status_fn)dlsym(RTLD_NEXT, "webkit_uri_scheme_response_set_status");
  last_status = status;
  real(response, status, reason);
}
