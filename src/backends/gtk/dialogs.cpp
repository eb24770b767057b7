// The shell's dialogs: the warning alert, the text prompt, the confirmation
// and the save panel. Each blocks its caller until answered. On the main
// thread a nested loop runs (the main-thread queue may recurse, so queued
// work keeps flowing); from another thread the main thread shows the dialog
// and the caller waits for the answer, without a nested loop.
#include "backends/gtk/dialogs.hpp"

#include <algorithm>
#include <memory>

#include "runtime/sync.hpp"
#include "glib/gobject_ptr.hpp"
#include "backends/gtk/gtk_core.hpp"

namespace selka::backends::gtk {

namespace {

constexpr const char* kPendingKey = "selka-pending-answer";
constexpr const char* kEntryKey = "selka-entry";

// The answer route of a dialog shown for another thread. Kept as object data
// of the dialog: when the dialog goes away unanswered, the route is freed and
// the waiting thread wakes with no answer.
struct PendingAnswer {
  std::function<void(GObject* dialog, int response)> answer;
};

void free_pending(gpointer p) { delete static_cast<PendingAnswer*>(p); }

// Sized as the dialog will show: the window's size once it has one, else
// what its content asks for.
GtkRequisition dialog_size(GtkWindow* dialog) {
  GtkRequisition natural{};
  gtk_widget_get_preferred_size(GTK_WIDGET(dialog), nullptr, &natural);
  int width = 0, height = 0;
  gtk_window_get_default_size(dialog, &width, &height);
  return GtkRequisition{std::max(natural.width, width), std::max(natural.height, height)};
}

void take_answer(GObject* dialog, int response) {
  auto* pending = static_cast<PendingAnswer*>(g_object_steal_data(dialog, kPendingKey));
  if (!pending) return;
  pending->answer(dialog, response);
  delete pending;
}

void on_dialog_response(GtkDialog* dialog, int response, gpointer) {
  take_answer(G_OBJECT(dialog), response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_native_response(GtkNativeDialog* dialog, int response, gpointer) {
  const auto shown = glib::adopt_ref(dialog);  // the reference NativeDialog::show handed over
  take_answer(G_OBJECT(dialog), response);
}

template <class R>
using Reader = std::function<R(GObject* dialog, int response)>;

// Hangs the answer route on the dialog: the read answer goes to the sender.
template <class R>
void attach_answer(GObject* dialog, std::shared_ptr<runtime::OneshotSender<R>> sender, Reader<R> read) {
  auto* pending = new PendingAnswer{[sender = std::move(sender), read = std::move(read)](GObject* d, int response) {
    sender->send(read(d, response));
  }};
  g_object_set_data_full(dialog, kPendingKey, pending, free_pending);
}

// The two kinds of dialog: GTK dialogs, and native ones (the file chooser,
// which may be a portal's window rather than ours). hold() gives the
// reference that keeps a dialog shown on the main thread readable until its
// answer is read.
struct WidgetDialog {
  using Handle = GtkWidget*;
  static void track(GtkCore& core, GtkWidget* d) { core.track_dialog(d); }
  // GTK owns its top-level windows; ours outlives a destroy during the run.
  static glib::ObjectRef<GtkWidget> hold(GtkWidget* d) { return glib::add_ref(d); }
  static int run(GtkWidget* d) {
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    attach_to_parent_top(GTK_WINDOW(d));
    return gtk_dialog_run(GTK_DIALOG(d));
  }
  static void finish(GtkWidget* d) { gtk_widget_destroy(d); }
  static void show(GtkWidget* d) {
    g_signal_connect(d, "response", G_CALLBACK(on_dialog_response), nullptr);
    attach_to_parent_top(GTK_WINDOW(d));
    gtk_widget_show_all(d);
    gtk_window_present(GTK_WINDOW(d));
  }
};

struct NativeDialog {
  using Handle = GtkNativeDialog*;
  static void track(GtkCore& core, GtkNativeDialog* d) { core.track_native_dialog(d); }
  // The only reference is the one make() handed over.
  static glib::ObjectRef<GtkNativeDialog> hold(GtkNativeDialog* d) { return glib::adopt_ref(d); }
  static int run(GtkNativeDialog* d) { return gtk_native_dialog_run(d); }
  static void finish(GtkNativeDialog*) {}
  // make()'s reference stays with the shown dialog: on_native_response gives
  // it back, or dismiss_dialogs() when nobody answers.
  static void show(GtkNativeDialog* d) {
    g_signal_connect(d, "response", G_CALLBACK(on_native_response), nullptr);
    gtk_native_dialog_show(d);
  }
};

template <class Kind, class R>
R ask(GtkCore& core, std::function<typename Kind::Handle()> make, Reader<R> read, R dismissed) {
  if (core.queue().on_main_thread()) {
    auto dialog = make();
    Kind::track(core, dialog);
    const auto held = Kind::hold(dialog);
    const int response = Kind::run(dialog);
    R result = response == GTK_RESPONSE_NONE ? dismissed : read(G_OBJECT(dialog), response);
    Kind::finish(dialog);
    return result;
  }
  auto [tx, rx] = runtime::oneshot<R>();
  auto sender = std::make_shared<runtime::OneshotSender<R>>(std::move(tx));
  auto keep = core.self();
  core.queue().post([keep, make = std::move(make), read = std::move(read), sender = std::move(sender)]() mutable {
    auto dialog = make();
    Kind::track(*keep, dialog);
    attach_answer<R>(G_OBJECT(dialog), std::move(sender), std::move(read));
    Kind::show(dialog);
  });
  // A task that never runs (the loop ended) drops the sender: no answer.
  auto answer = rx.wait();
  return answer ? std::move(*answer) : dismissed;
}

void set_title(GtkWidget* dialog, const std::string& title) { gtk_window_set_title(GTK_WINDOW(dialog), title.c_str()); }

}  // namespace

void attach_to_parent_top(GtkWindow* dialog) {
  GtkWindow* parent = gtk_window_get_transient_for(dialog);
  GdkWindow* area = parent && gtk_widget_get_mapped(GTK_WIDGET(parent)) ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  if (!area) return;  // the window manager places it
  int x = 0, y = 0;
  gdk_window_get_origin(area, &x, &y);
  const GtkRequisition size = dialog_size(dialog);
  gtk_window_set_position(dialog, GTK_WIN_POS_NONE);
  gtk_window_move(dialog, x + (gdk_window_get_width(area) - size.width) / 2, y);
}

void GtkCore::alert_warning(std::string title, std::string text) {
  auto make = [this, title = std::move(title), text = std::move(text)]() -> GtkWidget* {
    GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    set_title(dialog, definition().config ? definition().config->product_name : std::string());
    return dialog;
  };
  ask<WidgetDialog, bool>(*this, std::move(make), [](GObject*, int) { return true; }, false);
}

std::optional<std::string> GtkCore::prompt_text(std::string title, std::string message, std::string initial_text,
                                                std::string ok_label, std::string cancel_label) {
  auto make = [this, title = std::move(title), message = std::move(message), initial = std::move(initial_text),
               ok = std::move(ok_label), cancel = std::move(cancel_label)]() -> GtkWidget* {
    GtkWidget* dialog = gtk_dialog_new();
    set_title(dialog, title);
    if (GtkWindow* parent = dialog_parent()) {
      gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
      gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_box_set_spacing(GTK_BOX(content), 8);
    GtkWidget* label = gtk_label_new(message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), initial.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
    g_object_set_data(G_OBJECT(dialog), kEntryKey, entry);
    gtk_widget_show_all(content);
    return dialog;
  };
  auto read = [](GObject* dialog, int response) -> std::optional<std::string> {
    if (response != GTK_RESPONSE_OK) return std::nullopt;
    auto* entry = static_cast<GtkEntry*>(g_object_get_data(dialog, kEntryKey));
    return std::string(gtk_entry_get_text(entry));
  };
  return ask<WidgetDialog, std::optional<std::string>>(*this, std::move(make), std::move(read), std::nullopt);
}

bool GtkCore::confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label) {
  auto make = [this, title = std::move(title), text = std::move(text), ok = std::move(ok_label),
               cancel = std::move(cancel_label)]() -> GtkWidget* {
    GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    set_title(dialog, definition().config ? definition().config->product_name : std::string());
    return dialog;
  };
  return ask<WidgetDialog, bool>(*this, std::move(make), [](GObject*, int response) { return response == GTK_RESPONSE_OK; },
                                 false);
}

std::optional<std::filesystem::path> GtkCore::save_panel(std::string suggested_name) {
  auto make = [this, suggested = std::move(suggested_name)]() -> GtkNativeDialog* {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Save", dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested.c_str());
    return GTK_NATIVE_DIALOG(chooser);
  };
  auto read = [](GObject* dialog, int response) -> std::optional<std::filesystem::path> {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    const glib::CharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (!file) return std::nullopt;
    return std::filesystem::path(file.get());
  };
  return ask<NativeDialog, std::optional<std::filesystem::path>>(*this, std::move(make), std::move(read), std::nullopt);
}

void GtkCore::track_dialog(GtkWidget* dialog) {
  dialogs_.insert(dialog);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer core) {
                     static_cast<GtkCore*>(core)->dialogs_.erase(d);
                   }),
                   this);
}

void GtkCore::track_native_dialog(GtkNativeDialog* dialog) {
  native_dialogs_.insert(dialog);
  g_object_weak_ref(G_OBJECT(dialog), +[](gpointer core, GObject* d) {
    static_cast<GtkCore*>(core)->native_dialogs_.erase(reinterpret_cast<GtkNativeDialog*>(d));
  }, this);
}

void GtkCore::dismiss_dialogs() {
  // Copies: destroying a dialog removes it from the sets.
  auto natives = native_dialogs_;
  for (GtkNativeDialog* dialog : natives) {
    gtk_native_dialog_hide(dialog);
    // Still unanswered after hiding: a thread waits on it.
    if (g_object_get_data(G_OBJECT(dialog), kPendingKey)) {
      const auto shown = glib::adopt_ref(dialog);  // the reference NativeDialog::show left with it
      g_object_set_data(G_OBJECT(dialog), kPendingKey, nullptr);  // wakes the waiting thread
    }
  }
  auto widgets = dialogs_;
  for (GtkWidget* dialog : widgets) gtk_widget_destroy(dialog);
}

}  // namespace selka::backends::gtk
