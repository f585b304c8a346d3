// The GTK 3 back end on X11.
//
// Each window is an undecorated top-level whose whole area the kit paints:
// the window's image surface is copied to it on every draw.  Where a
// compositor runs, the window has an RGBA visual and shows rounded corners
// and the shadow; otherwise it is the client area alone, square.  GTK is
// started on first use, after gtk_disable_setlocale() (the process locale
// stays as it is) and forced to X11, so other processes find the windows
// by their class (WM_CLASS).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/resources.h"
#include "platform/window/automation_state.h"
#include "platform/window/internal.h"
#include "platform/window/window.h"

namespace ui {
namespace {

GdkPixbuf* PixbufFromBytes(const uint8_t* data, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

bool WindowManagerRuns(GdkScreen* screen) {
  const char* name = gdk_x11_screen_get_window_manager_name(GDK_X11_SCREEN(screen));
  return name && std::strcmp(name, "unknown") != 0;
}

// The visual of the root window.  GTK's own choice (a visual that suits
// OpenGL) may be another one of the same depth.  Without a compositor, a
// screen capture that reads the screen window by window for each visual
// (xwd, and tools like it) then shows a box of ours over its owner as a
// black rectangle, although the server draws it.  Windows of the root's
// visual read back as drawn.
GdkVisual* RootVisual(GdkScreen* screen) {
  Display* display = GDK_SCREEN_XDISPLAY(screen);
  const VisualID id = XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)));
  return gdk_x11_screen_lookup_visual(GDK_X11_SCREEN(screen), id);
}

class GtkNative : public NativeWindow {
 public:
  GtkNative(WindowImplBase* window, WindowImplBase* parent) : w_(window->impl()) {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(win_);
    GtkWindow* gw = GTK_WINDOW(win_);
    gtk_window_set_decorated(gw, FALSE);
    gtk_widget_set_app_paintable(win_, TRUE);
    gtk_window_set_resizable(gw, FALSE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(gw, w_->class_name.c_str(), w_->class_name.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    GdkScreen* screen = gtk_widget_get_screen(win_);
    if (gdk_screen_is_composited(screen)) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
        gtk_widget_set_visual(win_, visual);
        composited_ = true;
      }
    }
    if (!composited_) {
      if (GdkVisual* visual = RootVisual(screen)) gtk_widget_set_visual(win_, visual);
    }
    if (parent) {
      if (auto* p = dynamic_cast<GtkNative*>(parent->impl()->native.get())) {
        gtk_window_set_transient_for(gw, GTK_WINDOW(p->win_));
        gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_skip_taskbar_hint(gw, TRUE);
      }
    }
    gtk_widget_add_events(win_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                    GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(win_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(win_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(win_, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(win_, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(win_, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(win_, "delete-event", G_CALLBACK(OnDelete), this);
  }

  ~GtkNative() override {
    g_signal_handlers_disconnect_by_data(win_, this);
    gtk_widget_destroy(win_);
    g_object_unref(win_);
  }

  void SetTitle(const std::string& utf8) override { gtk_window_set_title(GTK_WINDOW(win_), utf8.c_str()); }

  void SetIcon(int resource_id) override {
    auto res = platform::FindResource("ICON", resource_id);
    if (!res) return;
    if (GdkPixbuf* pixbuf = PixbufFromBytes(res->data, res->size)) {
      gtk_window_set_icon(GTK_WINDOW(win_), pixbuf);
      g_object_unref(pixbuf);
    }
  }

  void Resize(int width, int height) override {
    gtk_widget_set_size_request(win_, width, height);
    gtk_window_resize(GTK_WINDOW(win_), width, height);
  }

  void Move(int x, int y) override {
    x_ = x;
    y_ = y;
    gtk_window_move(GTK_WINDOW(win_), x, y);
  }

  void Show(bool show) override {
    if (show) {
      gtk_window_move(GTK_WINDOW(win_), x_, y_);
      gtk_widget_show(win_);
    } else {
      gtk_widget_hide(win_);
    }
  }

  void Minimize() override {
    gtk_window_iconify(GTK_WINDOW(win_));
    // Without a window manager nobody acts on the request: unmap the
    // window as a manager would; GDK then counts it iconified, and mapping
    // it again (from here or another process) shows it.
    GdkWindow* gdk = gtk_widget_get_window(win_);
    if (gdk && !WindowManagerRuns(gtk_widget_get_screen(win_))) {
      XUnmapWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
      XFlush(GDK_WINDOW_XDISPLAY(gdk));
    }
  }

  void Raise() override {
    if (GdkWindow* gdk = gtk_widget_get_window(win_)) gdk_window_raise(gdk);
  }

  void Activate() override {
    GdkWindow* gdk = gtk_widget_get_window(win_);
    gtk_window_present_with_time(GTK_WINDOW(win_), gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME);
  }

  void Present() override { gtk_widget_queue_draw(win_); }

  void ScreenOrigin(int* x, int* y) override {
    GdkWindow* gdk = gtk_widget_get_window(win_);
    if (gdk && gtk_widget_get_mapped(win_)) {
      gdk_window_get_origin(gdk, x, y);
    } else {
      *x = x_;
      *y = y_;
    }
  }

  bool Composited() const override { return composited_; }

  void SetHandCursor(bool hand) override {
    GdkWindow* gdk = gtk_widget_get_window(win_);
    if (!gdk) return;
    GdkCursor* cursor = hand ? gdk_cursor_new_from_name(gdk_window_get_display(gdk), "pointer") : nullptr;
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
  }

  GtkWidget* widget() const { return win_; }

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkNative*>(data);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (self->w_->surface) cairo_set_source_surface(cr, self->w_->surface, 0, 0);
    else cairo_set_source_rgba(cr, 1, 1, 1, self->composited_ ? 0 : 1);
    cairo_paint(cr);
    return TRUE;
  }
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    auto* self = static_cast<GtkNative*>(data);
    PointerMove(*self->w_, static_cast<int>(e->x) - self->w_->margin, static_cast<int>(e->y) - self->w_->margin);
    return TRUE;
  }
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
    PointerLeave(*static_cast<GtkNative*>(data)->w_);
    return TRUE;
  }
  static gboolean OnPress(GtkWidget* widget, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<GtkNative*>(data);
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
    if (PointerPress(*self->w_, static_cast<int>(e->x) - self->w_->margin,
                     static_cast<int>(e->y) - self->w_->margin))
      gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<int>(e->button),
                                 static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<GtkNative*>(data);
    if (e->button != 1) return TRUE;
    // The handler may run a modal box; this window object stays alive
    // meanwhile (boxes run inside their owner's handlers).
    PointerRelease(*self->w_, static_cast<int>(e->x) - self->w_->margin,
                   static_cast<int>(e->y) - self->w_->margin);
    return TRUE;
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkNative*>(data)->w_->self->Close(0);
    return TRUE;
  }

  WindowState* w_;
  GtkWidget* win_ = nullptr;
  bool composited_ = false;
  int x_ = 0, y_ = 0;
};

Window FindByClass(Display* d, Window w, const std::string& cls, int depth) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    const bool match = (hint.res_class && cls == hint.res_class) || (hint.res_name && cls == hint.res_name);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (match) return w;
  }
  if (depth >= 3) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned int i = count; i-- > 0 && !found;) found = FindByClass(d, children[i], cls, depth + 1);
    if (children) XFree(children);
  }
  return found;
}

class GtkBackend : public Backend {
 public:
  std::unique_ptr<NativeWindow> CreateNative(WindowImplBase* window, WindowImplBase* parent) override {
    return std::make_unique<GtkNative>(window, parent);
  }

  void ScreenArea(Rect* area) override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle r{0, 0, 1024, 768};
    if (monitor) gdk_monitor_get_workarea(monitor, &r);
    *area = Rect{r.x, r.y, r.x + r.width, r.y + r.height};
  }

  std::optional<std::string> ChooseFolder(WindowImplBase* owner, const std::string& title,
                                          const std::string& initial_folder,
                                          const std::vector<std::string>& shortcut_folders) override {
    std::optional<std::string> scripted;
    if (TakeScriptedFolder(&scripted)) return scripted;
    GtkWindow* parent = nullptr;
    if (owner)
      if (auto* n = dynamic_cast<GtkNative*>(owner->impl()->native.get())) parent = GTK_WINDOW(n->widget());
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "选择文件夹" : title.c_str(), parent,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                                    GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!initial_folder.empty() && g_file_test(initial_folder.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial_folder.c_str());
    for (const std::string& folder : shortcut_folders) {
      if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_add_shortcut_folder(GTK_FILE_CHOOSER(dialog), folder.c_str(), nullptr);
    }
    // GTK gives the chooser its size (the one it was last given, or one of
    // its own) as it shows it, and again when its contents ask for it: a
    // largest size keeps every one of them within the work area, and once
    // shown the chooser is placed.
    Rect area;
    ScreenArea(&area);
    GdkGeometry largest{};
    largest.max_width = area.width() * 9 / 10;
    largest.max_height = area.height() * 9 / 10;
    gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &largest, GDK_HINT_MAX_SIZE);
    struct Fit {
      GtkBackend* backend;
      WindowImplBase* owner;
    } fit{this, owner};
    g_signal_connect_after(dialog, "map", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                             auto* f = static_cast<Fit*>(data);
                             f->backend->FitToWorkArea(GTK_WINDOW(w), f->owner);
                           }),
                           &fit);
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  // At most 90 % of the work area each way, centred on the owner's client
  // area (or the work area), then moved inside the work area.
  void FitToWorkArea(GtkWindow* window, WindowImplBase* owner) {
    Rect area;
    ScreenArea(&area);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    width = std::min(width, area.width() * 9 / 10);
    height = std::min(height, area.height() * 9 / 10);
    gtk_window_set_default_size(window, width, height);
    gtk_window_resize(window, width, height);
    Rect around = area;
    if (owner) {
      int x = 0, y = 0;
      ClientScreenOrigin(*owner->impl(), &x, &y);
      around = Rect{x, y, x + owner->impl()->client_width, y + owner->impl()->client_height};
    }
    int x = around.left + (around.width() - width) / 2;
    int y = around.top + (around.height() - height) / 2;
    x = std::max(area.left, std::min(x, area.right - width));
    y = std::max(area.top, std::min(y, area.bottom - height));
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, x, y);
  }

  bool SetClipboard(const std::string& text, std::string* error) override {
    GdkDisplay* display = gdk_display_get_default();
    GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
    if (!clipboard) {
      *error = "no clipboard";
      return false;
    }
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    if (gdk_display_supports_clipboard_persistence(display)) {
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);
      gtk_clipboard_store(clipboard);
    }
    SetHeadlessClipboard(text);
    return true;
  }

  uint64_t FindForeign(const std::string& class_name) override {
    GdkDisplay* display = gdk_display_get_default();
    Display* d = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    const Window found = FindByClass(d, DefaultRootWindow(d), class_name, 0);
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
  }

  bool ShowForeign(uint64_t id) override {
    GdkDisplay* display = gdk_display_get_default();
    Display* d = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    XMapWindow(d, static_cast<Window>(id));
    XSync(d, False);
    return gdk_x11_display_error_trap_pop(display) == 0;
  }
};

}  // namespace

std::unique_ptr<Backend> MakeGtkBackend(std::string* reason) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    *reason = "DISPLAY is not set";
    return nullptr;
  }
  gdk_set_allowed_backends("x11");
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    *reason = std::string("cannot open the display ") + display;
    return nullptr;
  }
  return std::make_unique<GtkBackend>();
}

}  // namespace ui
