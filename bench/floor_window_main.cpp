// The memory bench's floor: the smallest window the desktop program could be, a GTK
// window with a web view set up as the program sets up its own (the same engine switches
// and allocator setting, web context with the program's module in the page's process,
// view settings and window size) showing a small local page. Ends on SIGTERM. Its lines
// of text fill the window from top to bottom, so that the paint bench sees it drawn as it
// sees the program's page (rows of more than two colours).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <string>

#include "desktop/app_config.hpp"
#include "desktop/engine_allocator.hpp"
#include "desktop/web_engine_env.hpp"
#include "desktop/web_view_settings.hpp"

namespace {

std::string floor_page() {
  std::string page =
      "<!doctype html><html><head><meta charset='utf-8'><title>Floor</title></head>"
      "<body style='background:#0f1216;color:#e8e8e8;font-family:sans-serif'>"
      "<h1>Floor</h1><p>A small local page, for the memory the window and its engine take "
      "by themselves.</p>";
  for (int i = 1; i <= 40; ++i)
    page += "<p>Line " + std::to_string(i) + " of the floor page.</p>";
  return page + "</body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrelon::desktop;
  set_web_engine_variables();
  let_engine_allocator_sleep();
  if (!gtk_init_check(&argc, &argv)) return 1;
  WebKitWebContext* context = new_page_web_context(KESTRELON_PAGE_EXTENSION_FOLDER);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  apply_page_view_settings(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, floor_page().c_str(), nullptr);
  gtk_widget_show_all(window);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  g_object_unref(context);
  return 0;
}
