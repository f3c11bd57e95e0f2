/* The baseline for bench/shell.sh: the smallest WebKitGTK window of the same
 * size as the program's main window, showing a small static page. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char *PAGE =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Minimal</title></head>"
    "<body style=\"font-family: sans-serif\"><h1>Tallowick</h1><p>Hauptfenster – die Ansichten folgen.</p>"
    "</body></html>";

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Minimal");
  gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
