// The tray plugin: a StatusNotifierItem with a dbusmenu through Ayatana AppIndicator and GTK 3.
// Every GTK call happens on the thread that runs pemrox_tray_run.
#include "plugin.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>

namespace {

GMainLoop* running_loop = nullptr;
std::atomic<bool> stop_asked{false};
AppIndicator* indicator = nullptr;

void fail(const pemrox_tray_desc* desc, const char* what, const char* detail) {
  if (desc->error && desc->error_size)
    std::snprintf(desc->error, desc->error_size, "%s%s%s", what, detail ? ": " : "",
                  detail ? detail : "");
}

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<const pemrox_tray_item*>(data);
  if (item->activate) item->activate(item->data);
}

gboolean quit_now(gpointer) {
  if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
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

  GtkWidget* menu = gtk_menu_new();
  for (int i = 0; i < desc->item_count; ++i) {
    GtkWidget* entry = gtk_menu_item_new_with_label(desc->items[i].label);
    g_signal_connect(entry, "activate", G_CALLBACK(on_activate),
                     const_cast<pemrox_tray_item*>(&desc->items[i]));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }
  indicator =
      app_indicator_new(desc->name, desc->icon_path, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, desc->name);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  running_loop = g_main_loop_new(nullptr, FALSE);
  if (!stop_asked) g_main_loop_run(running_loop);
  g_main_loop_unref(running_loop);
  running_loop = nullptr;
  g_object_unref(indicator);
  indicator = nullptr;
  return 0;
}

extern "C" void pemrox_tray_stop(void) {
  stop_asked = true;
  g_idle_add(quit_now, nullptr);
}
