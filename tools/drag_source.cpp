// A small GTK drag source for the end-to-end tests, standing in for a file manager: a window
// filled by one widget that offers the URIs given on the command line as "text/uri-list" and,
// with --text, also a "text/plain" of its own, with the actions a file manager allows (copy, move,
// link). A test drags from this window onto the program with real X input.
//
//   quillomer_drag_source [--text TEXT] URI...
//
// It prints "ready" once its window is on the screen, "action ACTION" whenever the window under the
// pointer answers with another action (a drop is sent on release only once one was accepted),
// "data TARGET" whenever a drop target asks for the data, and "end ACTION" when the drag ends;
// ACTION is "copy", "move", "link" or "none" ("failed" for an end GTK reports as failed). Each line
// is flushed at once. It runs until it is stopped.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum Target : guint { kUriList = 1, kText = 2 };

struct Source {
  std::vector<std::string> uris;
  std::string text;
  bool with_text = false;
};

void say(const char* what, const char* detail) {
  std::printf("%s %s\n", what, detail);
  std::fflush(stdout);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer user) {
  const auto* source = static_cast<const Source*>(user);
  if (info == kUriList) {
    std::vector<gchar*> list;
    for (const auto& uri : source->uris) list.push_back(const_cast<gchar*>(uri.c_str()));
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
    say("data", "text/uri-list");
  } else if (info == kText) {
    gtk_selection_data_set_text(data, source->text.c_str(), static_cast<gint>(source->text.size()));
    say("data", "text/plain");
  }
}

const char* action_name(GdkDragAction action) {
  return action == GDK_ACTION_COPY   ? "copy"
         : action == GDK_ACTION_MOVE ? "move"
         : action == GDK_ACTION_LINK ? "link"
                                     : "none";
}

void on_action_changed(GdkDragContext*, GdkDragAction action, gpointer) { say("action", action_name(action)); }

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  g_signal_connect(context, "action-changed", G_CALLBACK(on_action_changed), nullptr);
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer) {
  say("end", action_name(gdk_drag_context_get_selected_action(context)));
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  say("end", "failed");
  return FALSE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  say("ready", "");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Source source;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
      source.with_text = true;
      source.text = argv[++i];
    } else {
      source.uris.emplace_back(argv[i]);
    }
  }
  if (source.uris.empty()) {
    std::fprintf(stderr, "usage: quillomer_drag_source [--text TEXT] URI...\n");
    return 2;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "quillomer-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
  if (source.with_text) gtk_target_list_add(targets, gdk_atom_intern_static_string("text/plain"), 0, kText);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);

  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), &source);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
