/* A bare WebKitGTK window showing one trivial page: the yardstick for the program's start-up
 * time and the memory of its web process. Usage: bare TITLE [WIDTH HEIGHT] */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html><body style=\"margin:0;background:#ffffff\">"
    "<div style=\"width:256px;height:100vh;background:#2563eb\"></div>"
    "<h1 style=\"position:absolute;left:300px;top:20px;font:32px sans-serif\">Welcome back</h1>"
    "</body></html>";

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), argc > 3 ? atoi(argv[2]) : 1280,
                              argc > 3 ? atoi(argv[3]) : 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
