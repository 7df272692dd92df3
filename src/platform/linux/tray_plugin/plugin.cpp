// The tray plugin: a StatusNotifierItem with a dbusmenu through Ayatana AppIndicator and GTK 3.
// Every GTK and GLib call of the icon happens on the thread that runs pemrox_tray_run, which is
// the only one that runs GLib's default main context.
//
// The session bus connection is made here, before the indicator, and kept for the life of the
// tray. The indicator registers itself with the panel's StatusNotifierWatcher whenever that
// appears (also after a restart of the panel), but it asks for the bus connection and for the
// watcher's name in two separate requests, and when the watcher's answer comes first it gives up
// on that watcher for good (GLib reports g_dbus_proxy_new's failed assertion). So the tray
// watches the watcher's name itself: while the watcher is there and the indicator has not said
// that it is registered, the indicator is made again after a wait that doubles each time.
#include "plugin.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long an indicator may take to register once the watcher is there (milliseconds); doubled
// after each one that did not, up to kLongestWait.
constexpr guint kFirstWait = 2000;
constexpr guint kLongestWait = 64000;
constexpr const char* kBusClosed = "the session bus closed the connection";

struct Tray {
  const pemrox_tray_desc* desc = nullptr;
  GDBusConnection* bus = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  guint watch = 0;  // the tray's own watch on kWatcherName
  guint check = 0;  // the pending look at whether the indicator registered
  guint wait = kFirstWait;
  bool watcher_there = false;
  bool registered = false;      // as the indicator last said
  const char* ended = nullptr;  // why the tray ends before it is stopped
};

Tray* tray = nullptr;  // while pemrox_tray_run runs
GMainLoop* running_loop = nullptr;
std::atomic<bool> stop_asked{false};

void fail(const pemrox_tray_desc* desc, const char* what, const char* detail) {
  if (desc->error && desc->error_size)
    std::snprintf(desc->error, desc->error_size, "%s%s%s", what, detail ? ": " : "",
                  detail ? detail : "");
}

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<const pemrox_tray_item*>(data);
  // The panel's click has been answered by now; the answer goes out before the item runs, since
  // an item may end the process (the quit) before the bus's own thread has written it.
  if (tray && tray->bus) g_dbus_connection_flush_sync(tray->bus, nullptr, nullptr);
  if (item->activate) item->activate(item->data);
}

void schedule_check(Tray& t);

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  Tray& t = *static_cast<Tray*>(data);
  t.registered = connected;
  if (connected) {
    t.wait = kFirstWait;
    if (t.check) g_source_remove(t.check);
    t.check = 0;
  } else if (t.watcher_there) {
    schedule_check(t);
  }
}

void make_indicator(Tray& t) {
  const pemrox_tray_desc* desc = t.desc;
  t.menu = gtk_menu_new();
  for (int i = 0; i < desc->item_count; ++i) {
    GtkWidget* entry = gtk_menu_item_new_with_label(desc->items[i].label);
    g_signal_connect(entry, "activate", G_CALLBACK(on_activate),
                     const_cast<pemrox_tray_item*>(&desc->items[i]));
    gtk_menu_shell_append(GTK_MENU_SHELL(t.menu), entry);
    gtk_widget_show(entry);
  }
  t.registered = false;
  t.indicator =
      app_indicator_new(desc->name, desc->icon_path, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(t.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(on_connection_changed), &t);
  app_indicator_set_title(t.indicator, desc->name);
  app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Takes the indicator off the bus: its item object, its name watch and its menu go now. An
// indicator whose request lost the race keeps a reference to itself for good, and answers still
// on their way hold others; so the object is kept (one small object each time) rather than taken
// apart a second time when the last of them lets go.
void retire_indicator(Tray& t) {
  if (!t.indicator) return;
  g_signal_handlers_disconnect_by_data(t.indicator, &t);
  g_object_ref(t.indicator);
  g_object_run_dispose(G_OBJECT(t.indicator));
  g_object_unref(t.indicator);
  t.indicator = nullptr;
  gtk_widget_destroy(t.menu);
  t.menu = nullptr;
  t.registered = false;
}

gboolean on_check(gpointer data) {
  Tray& t = *static_cast<Tray*>(data);
  t.check = 0;
  if (!t.watcher_there || t.registered || stop_asked) return G_SOURCE_REMOVE;
  retire_indicator(t);
  make_indicator(t);
  t.wait = std::min(t.wait * 2, kLongestWait);
  schedule_check(t);
  return G_SOURCE_REMOVE;
}

void schedule_check(Tray& t) {
  if (!t.check) t.check = g_timeout_add(t.wait, on_check, &t);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  Tray& t = *static_cast<Tray*>(data);
  t.watcher_there = true;
  if (!t.registered) schedule_check(t);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  Tray& t = *static_cast<Tray*>(data);
  t.watcher_there = false;
  t.wait = kFirstWait;
  if (t.check) g_source_remove(t.check);
  t.check = 0;
}

void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<Tray*>(data)->ended = kBusClosed;
  if (running_loop) g_main_loop_quit(running_loop);
}

gboolean quit_now(gpointer) {
  if (tray && tray->indicator)
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
  if (running_loop) g_main_loop_quit(running_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" int pemrox_tray_run(const pemrox_tray_desc* desc) {
  if (!gtk_init_check(nullptr, nullptr)) {
    fail(desc, "cannot open the display", nullptr);
    return -1;
  }
  GError* err = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(desc->icon_path, &err);
  if (!image) {
    fail(desc, "cannot read the icon", err ? err->message : nullptr);
    if (err) g_error_free(err);
    return -1;
  }
  g_object_unref(image);
  // The shared session connection, ready before anything asks for it asynchronously.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    fail(desc, "cannot connect to the session bus", err ? err->message : nullptr);
    if (err) g_error_free(err);
    return -1;
  }
  // A session bus that goes away ends the tray, not the agent (GLib would raise SIGTERM).
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  Tray t;
  t.desc = desc;
  t.bus = bus;
  tray = &t;
  const gulong closed = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &t);
  make_indicator(t);
  t.watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_watcher_appeared, on_watcher_vanished, &t, nullptr);

  if (g_dbus_connection_is_closed(bus)) t.ended = kBusClosed;
  running_loop = g_main_loop_new(nullptr, FALSE);
  if (!stop_asked && !t.ended) g_main_loop_run(running_loop);
  g_main_loop_unref(running_loop);
  running_loop = nullptr;

  if (t.check) g_source_remove(t.check);
  g_bus_unwatch_name(t.watch);
  g_signal_handler_disconnect(bus, closed);
  retire_indicator(t);
  tray = nullptr;
  g_object_unref(bus);
  if (t.ended && !stop_asked) {
    fail(desc, t.ended, nullptr);
    return -1;
  }
  return 0;
}

extern "C" void pemrox_tray_stop(void) {
  stop_asked = true;
  g_idle_add(quit_now, nullptr);
}
