// The tray icon through libayatana-appindicator, loaded at run time so that a
// desktop without it still runs the program.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "common/console.hpp"
#include "desktop/desktop.hpp"
#include "app/handlers.hpp"

namespace tw {

namespace {

using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(void* self, int status);
using IndicatorSetMenu = void (*)(void* self, GtkMenu* menu);
using IndicatorSetIconThemePath = void (*)(void* self, const char* path);
using IndicatorSetTitle = void (*)(void* self, const char* title);

// The enum values the library expects, written out here because its header is not included; both
// go through the function pointers as plain ints.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Outlives build_tray, because GTK calls on_item long after that has returned. app is borrowed and
// must live as long as the menu.
struct TrayContext {
  AppHandle* app = nullptr;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

TrayContext& tray() {
  static TrayContext t;
  return t;
}

void on_item(GtkMenuItem*, gpointer id) {
  if (tray().app) on_tray_menu_event(*tray().app, static_cast<const char*>(id));
}

// Asks the session bus whether anyone owns the watcher name. No bus, an error or no answer to the
// call within 1000 ms all count as no host.
bool has_status_notifier_host() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  bool has = false;
  if (r) {
    // GVariant writes a gboolean, which is an int: handing it the address of a bool would
    // overwrite the bytes next to it.
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    has = b;
    g_variant_unref(r);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return has;
}

// The indicator takes its image from a file: write the icon once into the cache.
std::optional<std::filesystem::path> write_icon(AppHandle& app, std::string_view rgba, int w, int h) {
  auto dir = app.cache_dir() / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto file = dir / "tallowick-tray.png";
  // The pixbuf borrows the pixels without copying, so rgba must stay alive until the save is done
  // and hold w * h * 4 bytes; a 32 by 32 icon has rows of 128 bytes, 4096 in all.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                           8, w, h, w * 4, nullptr, nullptr);
  if (!pb) return std::nullopt;
  gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  if (!ok) return std::nullopt;
  return file;
}

}  // namespace

// An answer with text is an error; nullopt means either a working tray or a desktop without one,
// which is only logged.
std::optional<std::string> build_tray(AppHandle& app, std::string_view icon_rgba, int width, int height) {
  auto& t = tray();
  t.app = &app;
  t.menu = gtk_menu_new();
  if (!t.menu) return "Tray-Menü konnte nicht erstellt werden";
  struct Entry {
    const char* id;
    const char* label;
  } entries[] = {{"show", "Fenster zeigen"}, {"hide", "Minimieren"}, {"quit", "Beenden"}};
  for (auto& e : entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(e.label);
    if (!item) return std::string("Tray-Menüeintrag konnte nicht erstellt werden: ") + e.id;
    // The handler gets the pointer itself: e.id points at a string literal, which outlives the
    // local entries array.
    g_signal_connect(item, "activate", G_CALLBACK(on_item), const_cast<char*>(e.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(t.menu), item);
  }
  gtk_widget_show_all(t.menu);
  g_object_ref_sink(t.menu);

  void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    console::out("⚠️ Tray nicht verfügbar: libayatana-appindicator3 fehlt ({})", dlerror());
    return std::nullopt;
  }
  auto make = reinterpret_cast<IndicatorNew>(dlsym(lib, "app_indicator_new"));
  auto set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(lib, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(lib, "app_indicator_set_menu"));
  auto set_theme = reinterpret_cast<IndicatorSetIconThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
  auto set_title = reinterpret_cast<IndicatorSetTitle>(dlsym(lib, "app_indicator_set_title"));
  // set_title is left out of this test: the tray works without it, and its call below is skipped
  // when null.
  if (!make || !set_status || !set_menu || !set_theme) {
    console::out("⚠️ Tray nicht verfügbar: libayatana-appindicator3 unvollständig");
    return std::nullopt;
  }
  if (!has_status_notifier_host()) {
    console::out("⚠️ Kein Tray-Host auf dieser Arbeitsfläche (StatusNotifier fehlt) — Tray-Icon bleibt unsichtbar");
    return std::nullopt;
  }
  auto icon = write_icon(app, icon_rgba, width, height);
  // The name is the stem of the file from write_icon, looked up in the folder set_theme gets
  // below; rename both together. Without a file, a stock icon name is used.
  t.indicator = make("tallowick", icon ? "tallowick-tray" : "application-x-executable", kCategoryApplicationStatus);
  if (!t.indicator) return "Tray-Icon konnte nicht erstellt werden";
  if (icon) set_theme(t.indicator, icon->parent_path().c_str());
  if (set_title) set_title(t.indicator, "Tallowick");
  set_menu(t.indicator, GTK_MENU(t.menu));
  // An indicator starts out passive; activating it last means icon and menu are in place when it
  // shows.
  set_status(t.indicator, kStatusActive);
  return std::nullopt;
}

}  // namespace tw
