// The default menu bar.
#include "platform/shell/gtk/gtk_app.h"

namespace shell::gtk {

namespace {

using Action = void (*)(GtkApp&);

GtkWidget* item(GtkWidget* menu, GtkAccelGroup* accel, const char* label, GtkApp& app, Action action,
                guint key = 0, GdkModifierType mods = GdkModifierType(0)) {
  GtkWidget* it = gtk_menu_item_new_with_mnemonic(label);
  // The action's function pointer is stored on the widget itself, so one callback body serves
  // every item while the signal's user data carries only the app, which must outlive the menu
  // item.
  g_object_set_data(G_OBJECT(it), "action", reinterpret_cast<gpointer>(action));
  // The unary plus turns the captureless lambda into a plain function pointer that G_CALLBACK can
  // cast; the action then runs inside guarded under the label "a menu item".
  g_signal_connect(it, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer app) {
                     auto act = reinterpret_cast<Action>(g_object_get_data(G_OBJECT(self), "action"));
                     guarded("a menu item", [&] { act(*static_cast<GtkApp*>(app)); });
                   }),
                   &app);
  // A key of 0, the default, means the item gets no shortcut; GTK_ACCEL_VISIBLE shows the shortcut
  // beside the label.
  if (key) gtk_widget_add_accelerator(it, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
  return it;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// Returns the inner menu that items are appended to, not the entry placed in the bar.
GtkWidget* submenu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

// Does nothing when there is no web view, so the Edit items stay harmless once the page is gone.
void edit(GtkApp& app, const char* command) {
  if (app.view()) webkit_web_view_execute_editing_command(app.view(), command);
}

}  // namespace

GtkWidget* build_menu_bar(GtkApp& app, GtkAccelGroup* accel) {
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  GtkWidget* bar = gtk_menu_bar_new();

  GtkWidget* m = submenu(bar, app.context().identity.product_name.c_str());
  // The same text labels the first menu's About item and the Help menu's About item.
  std::string about = "About " + app.context().identity.product_name;
  item(m, accel, about.c_str(), app, [](GtkApp& a) { a.show_about(); });
  separator(m);
  // Hide and Minimize both iconify the window, and both check for a closed window first.
  item(m, accel, "Hide", app, [](GtkApp& a) { if (a.window()) gtk_window_iconify(a.window()); }, GDK_KEY_h, ctrl);
  separator(m);
  item(m, accel, "Quit", app, [](GtkApp& a) { a.close(); }, GDK_KEY_q, ctrl);

  m = submenu(bar, "_File");
  item(m, accel, "Close Window", app, [](GtkApp& a) { a.close(); }, GDK_KEY_w, ctrl);

  m = submenu(bar, "_Edit");
  item(m, accel, "Undo", app, [](GtkApp& a) { edit(a, WEBKIT_EDITING_COMMAND_UNDO); }, GDK_KEY_z, ctrl);
  // Redo shares Undo's key and adds Shift, giving Ctrl+Shift+Z.
  item(m, accel, "Redo", app, [](GtkApp& a) { edit(a, WEBKIT_EDITING_COMMAND_REDO); }, GDK_KEY_z, ctrl_shift);
  separator(m);
  item(m, accel, "Cut", app, [](GtkApp& a) { edit(a, WEBKIT_EDITING_COMMAND_CUT); }, GDK_KEY_x, ctrl);
  item(m, accel, "Copy", app, [](GtkApp& a) { edit(a, WEBKIT_EDITING_COMMAND_COPY); }, GDK_KEY_c, ctrl);
  item(m, accel, "Paste", app, [](GtkApp& a) { edit(a, WEBKIT_EDITING_COMMAND_PASTE); }, GDK_KEY_v, ctrl);
  item(m, accel, "Select All", app, [](GtkApp& a) { edit(a, WEBKIT_EDITING_COMMAND_SELECT_ALL); }, GDK_KEY_a, ctrl);

  m = submenu(bar, "_View");
  // The modifiers are left at their default of none, so plain F11 triggers this item.
  item(m, accel, "Toggle Full Screen", app, [](GtkApp& a) { a.toggle_fullscreen(); }, GDK_KEY_F11);

  m = submenu(bar, "_Window");
  item(m, accel, "Minimize", app, [](GtkApp& a) { if (a.window()) gtk_window_iconify(a.window()); }, GDK_KEY_m, ctrl);
  // Zoom toggles between maximised and normal and has no shortcut.
  item(m, accel, "Zoom", app, [](GtkApp& a) {
    if (!a.window()) return;
    if (gtk_window_is_maximized(a.window())) gtk_window_unmaximize(a.window());
    else gtk_window_maximize(a.window());
  });
  separator(m);
  // Quit, Close Window and Close all call the same a.close().
  item(m, accel, "Close", app, [](GtkApp& a) { a.close(); });

  m = submenu(bar, "_Help");
  item(m, accel, about.c_str(), app, [](GtkApp& a) { a.show_about(); });
  return bar;
}

}  // namespace shell::gtk
