// Facility calls ("plugin:<family>|<command>"): the router that hands each
// to the shell's own families ("event", "app", "window") or to a facility,
// and the program's three optional facilities: the link opener ("shell"),
// native dialogs ("dialog") and system-wide shortcuts ("global-shortcut").
#include <fmt/core.h>

#include "common/errors.hpp"
#include "shell/gtk_app.hpp"

namespace tw::shell {

// ---- the router ---------------------------------------------------------

namespace {

std::string facility_family(const std::string& name) {
  // The name must begin with the seven characters "plugin:". In "plugin:dialog|open" the bar is at
  // 13, so 13 - 7 = 6 characters from position 7 give "dialog". A name without a bar gives an
  // empty family, which run_builtin refuses.
  auto bar = name.find('|');
  return bar == std::string::npos ? std::string() : name.substr(7, bar - 7);
}

}  // namespace

// The later members are built from the member name, not from full_name, which is already moved
// from; name therefore has to stay declared before command and args. Without a bar, npos + 1 wraps
// to 0 and command is the whole name.
FacilityCall::FacilityCall(std::string full_name, json arguments, std::string label, Responder responder)
    : name(std::move(full_name)),
      command(name.substr(name.find('|') + 1)),
      payload(Payload::of(std::move(arguments))),
      args(name, payload),
      window_label(std::move(label)),
      respond(std::move(responder)) {}

// Settles a call in one of two ways. A handler that returns a value is answered here; one that
// returns nothing has kept a copy of call.respond and answers later, as the dialogs do. An
// exception from a handler becomes a rejection, so handlers report failure by throwing.
void GtkApp::run_facility(Window& w, const std::string& name, const json& args, Responder respond) {
  std::string family = facility_family(name);
  FacilityCall call(name, args, w.label, respond);
  try {
    std::optional<json> answer;
    bool known = false;
    if (family == "event") {
      known = true;
      answer = run_event_command(w, call);
    } else {
      for (auto& f : facilities_) {
        if (f.name != family) continue;
        auto it = f.commands.find(call.command);
        // The first facility with the family's name decides. When it lacks the command, the search
        // ends and run_builtin gets the call, which throws for what it does not know either.
        if (it == f.commands.end()) break;
        known = true;
        answer = it->second(*this, call);
        break;
      }
      if (!known) {
        known = true;
        answer = run_builtin(w, family, call);
      }
    }
    if (answer) respond(Reply::resolve(std::move(*answer)));
  } catch (...) {
    respond(Reply::reject(failure_text(call.command, name)));
  }
}

std::optional<json> GtkApp::run_event_command(Window& w, FacilityCall& call) {
  // Shared by the commands below, so that an invalid event name throws before it can reach a
  // listener table or the queue.
  auto event_arg = [&] {
    auto event = call.args.required<std::string>("event");
    if (!valid_event_name(event)) throw CommandError(invalid_event_name_text(event));
    return event;
  };
  if (call.command == "listen") {
    auto event = event_arg();
    // One counter serves the listeners of all windows, so an id is not handed out again in another
    // window.
    std::uint32_t id = ++next_listener_id_;
    w.listeners.add(event, id);
    return json(id);
  }
  if (call.command == "unlisten") {
    auto event = event_arg();
    auto id = call.args.required<std::uint32_t>("eventId");
    // Looks in the calling window's listeners alone: a page cannot remove a listener of another
    // window. The answer is null whether or not the id was known.
    w.listeners.remove(event, id);
    return json(nullptr);
  }
  if (call.command == "emit" || call.command == "emit_to") {
    // Left empty by "emit", which flush_events takes as every window listening for the event.
    // "emit_to" sets it from a plain label or an object: "main" and {"label": "main"} both give
    // "main".
    std::optional<std::string> target;
    if (call.command == "emit_to") {
      auto t = call.args.required<json>("target");
      if (t.is_string()) target = t.get<std::string>();
      else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
      else throw CommandError("Ungültiges Ziel: erwartet wird die Bezeichnung eines Fensters");
    }
    auto event = event_arg();
    // A missing payload becomes null, because events_script pastes the payload text straight into
    // its array and needs a valid JSON value there.
    auto payload = call.args.optional<json>("payload").value_or(json(nullptr));
    // Behind the events gathered before it, and handed on at once.
    queue_event({event, payload.dump(-1, ' ', false, json::error_handler_t::replace), target});
    // The flush that queue_event may have scheduled still runs later; it finds an empty batch and
    // returns.
    flush_events();
    return json(nullptr);
  }
  throw CommandError(fmt::format("Befehl {} wird von diesem Programm nicht angeboten", call.name));
}

std::optional<json> GtkApp::run_builtin(Window& w, const std::string& family, FacilityCall& call) {
  const std::string& c = call.command;
  if (family == "app") {
    if (c == "name") return json(app_context_.product_name);
    if (c == "version") return json(app_context_.version);
    if (c == "identifier") return json(app_context_.identifier);
  }
  if (family == "window") {
    // The calling window, or the one named by "label".
    std::string label = call.args.optional<std::string>("label").value_or(w.label);
    // The window is looked up before the command is, so an unknown label fails even for
    // get_all_windows, which does not use the target.
    Window* target = find(label);
    if (!target) throw CommandError(fmt::format("Fenster nicht gefunden: {}", label));
    GtkWindow* gw = GTK_WINDOW(target->window);
    if (c == "show") return gtk_widget_show_all(target->window), json(nullptr);
    if (c == "hide") return gtk_widget_hide(target->window), json(nullptr);
    if (c == "set_focus") return gtk_window_present(gw), json(nullptr);
    // Destroying the window also takes it out of windows_, so target and gw must not be used after
    // this call.
    if (c == "close") return gtk_widget_destroy(target->window), json(nullptr);
    // GTK returns a null pointer for a window without a title; the page gets an empty text
    // instead.
    if (c == "title") return json(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
    if (c == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(target->window)));
    if (c == "is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(gw)));
    if (c == "is_resizable") return json(static_cast<bool>(gtk_window_get_resizable(gw)));
    if (c == "get_all_windows") {
      json labels = json::array();
      for (auto& [l, _] : windows_) labels.push_back(l);
      return labels;
    }
  }
  throw CommandError(fmt::format("Befehl {} wird von diesem Programm nicht angeboten", call.name));
}

// ---- the facilities -----------------------------------------------------

namespace {

// Dialog options arrive either as { options: {...} } or flat.
json dialog_options(FacilityCall& call) {
  // An object under "options" wins over the flat form; "options" of another type leaves the whole
  // payload in use. A payload that is no object counts as no options at all.
  const json& raw = call.payload.value;
  if (raw.is_object()) {
    if (auto it = raw.find("options"); it != raw.end() && it->is_object()) return *it;
    return raw;
  }
  return json::object();
}

// A missing key and a value of the wrong type both give an empty text, so callers test for empty
// and put in their own default.
std::string text_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: 1 or "true" read as false.
bool flag_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The one file chooser that is open, if any (GTK main thread only): a second
// one would let two answers race for the same form.
GtkFileChooserNative* open_chooser = nullptr;

}  // namespace

Facility link_opener_facility() {
  Facility f;
  f.name = "shell";
  f.page_script = link_click_script();
  f.commands["open"] = [](GtkApp& app, FacilityCall& call) -> std::optional<json> {
    auto path = call.args.required_path("path");
    // An absent "with" and an explicit null both mean the default program; any other value is
    // refused before the address is looked at.
    if (auto with = call.args.optional<json>("with"); with && !with->is_null())
      throw CommandError("Öffnen mit einem bestimmten Programm ist nicht freigegeben");
    // The same text is checked here and opened below. The check can be called without a test for
    // emptiness because GtkApp::start refuses a context that lacks it.
    if (!app.app_context().link_allowed(path))
      throw CommandError(fmt::format("Adresse darf nicht geöffnet werden: {}", path));
    std::string error;
    if (!open_link(path, &error)) throw CommandError(fmt::format("Link konnte nicht geöffnet werden: {}", error));
    return json(nullptr);
  };
  // Passed by the capability set, but no program may be started from a page.
  for (const char* c : {"execute", "spawn", "kill", "stdin_write"}) {
    // These names are registered so that the page gets this explicit refusal; unregistered, they
    // would end in run_builtin's message that the command is not offered.
    f.commands[c] = [](GtkApp&, FacilityCall& call) -> std::optional<json> {
      throw CommandError(
          fmt::format("Programme starten ist nicht freigegeben: {} führt nichts aus", call.name));
    };
  }
  return f;
}

// Both commands return before the user has answered: they copy the responder to the heap, show the
// dialog and return nullopt. The GTK signal handler then answers the page and frees the copy.
Facility dialog_facility() {
  Facility f;
  f.name = "dialog";
  f.page_script = alert_script();

  // The file or directory picker; answers the chosen path, a list of paths
  // with "multiple", or null when cancelled.
  f.commands["open"] = [](GtkApp& app, FacilityCall& call) -> std::optional<json> {
    // Refused before anything is allocated. The mark is set just before the chooser is shown and
    // cleared by its response handler.
    if (open_chooser) throw CommandError("Es ist bereits ein Auswahldialog geöffnet");
    json o = dialog_options(call);
    bool directory = flag_of(o, "directory");
    bool multiple = flag_of(o, "multiple");
    std::string title = text_of(o, "title");
    if (title.empty()) title = directory ? "Ordner wählen" : "Datei wählen";
    // Modal to the calling window (the main window when that one is gone): the
    // page behind it takes no input until the chooser has answered.
    GtkWindow* parent = app.gtk_window(call.window_label);
    if (!parent) parent = app.gtk_window("main");
    // The chooser is no widget and no parent owns it: the reference returned here is ours until
    // the response handler drops it. The parent may still be null when the main window is gone
    // too.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Öffnen", "_Abbrechen");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(chooser), parent);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (auto start = text_of(o, "defaultPath"); !start.empty()) {
      std::error_code ec;
      // An existing folder is opened as such; anything else is taken as a file to preselect. With
      // ec a failed lookup counts as "no folder" and does not throw.
      if (std::filesystem::is_directory(start, ec)) gtk_file_chooser_set_current_folder(fc, start.c_str());
      else gtk_file_chooser_set_filename(fc, start.c_str());
    }
    // Filters are left out when choosing folders. Entries of the wrong type are skipped one by
    // one, and an extension comes without its dot: "md" becomes the pattern "*.md".
    if (auto filters = o.find("filters"); !directory && filters != o.end() && filters->is_array()) {
      for (auto& filter : *filters) {
        if (!filter.is_object()) continue;
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, text_of(filter, "name").c_str());
        if (auto ext = filter.find("extensions"); ext != filter.end() && ext->is_array())
          for (auto& e : *ext)
            if (e.is_string()) gtk_file_filter_add_pattern(ff, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(fc, ff);  // takes the filter
      }
    }
    struct Pending {
      Responder respond;
      bool multiple;
    };
    // The handler below is a plain C callback and cannot capture, so what it needs travels in this
    // block, which has to outlive the return of the command. The handler deletes it.
    auto* pending = new Pending{call.respond, multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Pending*>(data);
                       json answer = nullptr;
                       // Any other response, such as cancelling or closing the chooser, leaves the
                       // answer null.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         json all = json::array();
                         for (GSList* l = files; l; l = l->next) all.push_back(static_cast<char*>(l->data));
                         // The list and its strings belong to us; the paths were copied into the
                         // JSON array above, so both can be freed here.
                         g_slist_free_full(files, g_free);
                         // With "multiple" one chosen file still gives a list, ["/a/x.md"];
                         // without it the answer is the bare path "/a/x.md".
                         if (p->multiple) answer = all;
                         else if (!all.empty()) answer = all.front();
                       }
                       // Cleared before the page is answered, so a page that reacts by opening the
                       // next chooser is not refused.
                       if (open_chooser == GTK_FILE_CHOOSER_NATIVE(d)) open_chooser = nullptr;
                       p->respond(Reply::resolve(answer));
                       delete p;
                       g_object_unref(d);
                     }),
                     pending);
    open_chooser = chooser;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    // An empty result keeps run_facility from answering; the response handler does it.
    return std::nullopt;
  };

  // A native message box; answers true once it is closed.
  f.commands["message"] = [](GtkApp& app, FacilityCall& call) -> std::optional<json> {
    auto message = call.args.required<std::string>("message");
    std::string title = call.args.optional<std::string>("title").value_or("Tallowick");
    std::string kind = call.args.optional<std::string>("kind").value_or("info");
    // An unknown kind is shown as plain information rather than refused.
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    // The message goes in through "%s", so a percent sign in it is shown and not read as a format.
    // GTK adds no buttons of its own, since the one button gets its label from the call.
    GtkWidget* dialog = gtk_message_dialog_new(app.gtk_window(call.window_label), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", message.c_str());
    std::string ok = call.args.optional<std::string>("okButtonLabel").value_or("OK");
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* respond = new Responder(call.respond);
    // The button only destroys the dialog. The answer is given in the destroy handler, the one
    // point that both ways of closing pass through.
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }), nullptr);
    // Closed by its button or with its window: the page's promise settles either way.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* r = static_cast<Responder*>(data);
                       (*r)(Reply::resolve(true));
                       delete r;
                     }),
                     respond);
    gtk_widget_show_all(dialog);
    return std::nullopt;
  };
  return f;
}

Facility global_shortcut_facility() {
  // Registered without any shortcut: the program's own shortcut is bound at
  // start-up, not from the page.
  Facility f;
  // With no commands entered, a call to this family finds nothing in the router's lookup and is
  // rejected by run_builtin.
  f.name = "global-shortcut";
  return f;
}

}  // namespace tw::shell
