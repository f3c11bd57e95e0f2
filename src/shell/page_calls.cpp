// Page calls: a page's message to the host, checked to come from our own
// page, handed to the facilities ("plugin:…") or the program's command
// handler, and its promise settled on the main thread. A refused call is
// answered with the texts of common/errors.hpp.
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "shell/gtk_app.hpp"

namespace tw::shell {

namespace {

std::string reply_text(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One page call waiting for its answer. Made and settled on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool as_text = false;
  Window* by_fetch = nullptr;  // the window whose page may fetch a large answer
};

// How long a large answer waits to be fetched: the page asks for it as soon
// as it has the address; one a page never fetched (it was left meanwhile)
// goes with the next.
constexpr gint64 kAnswerKeptUs = 60 * G_USEC_PER_SEC;

// Keeps the answer for the window's page to fetch; the reply naming its address.
std::string fetch_address(Window& w, std::string text) {
  gint64 now = g_get_monotonic_time();
  std::erase_if(w.answers, [&](const auto& entry) { return now - entry.second.made > kAnswerKeptUs; });
  std::string token = uuid_v4();
  w.answers[token] = FetchedAnswer{std::move(text), now};
  return "@" + std::string(kOrigin) + std::string(kAnswerPath) + token;
}

void settle(PendingReply* p, Reply& r) {
  if (r.ok) {
    // An answer given as text goes on as it is.
    std::string text = r.text ? std::move(*r.text) : r.value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (p->by_fetch && p->as_text && text.size() >= kFetchedAnswerBytes) text = fetch_address(*p->by_fetch, std::move(text));
    JSCValue* v = p->as_text ? jsc_value_new_string(p->js, text.c_str()) : jsc_value_new_from_json(p->js, text.c_str());
    if (v) {
      webkit_script_message_reply_return_value(p->reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(p->reply, "Antwort konnte nicht an die Seite übergeben werden");
    }
  } else {
    webkit_script_message_reply_return_error_message(p->reply, reply_text(r.value).c_str());
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  delete p;
}

}  // namespace

void GtkApp::handle_call(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  auto self = shared_from_this();
  Responder respond = [self, pending](Reply r) {
    // Events gathered before the answer reach the page before it.
    self->post([self, pending, r = std::move(r)]() mutable {
      self->flush_events();
      // The window may have gone while the command ran.
      if (pending->by_fetch && !self->holds(pending->by_fetch)) pending->by_fetch = nullptr;
      settle(pending, r);
    });
  };

  // Only our own pages reach the host.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_own_page(uri)) {
    respond(Reply::reject(kForeignPageRefusal));
    return;
  }
  std::string error;
  std::optional<PageCall> call;
  if (char* text = jsc_value_to_json(message, 0)) {
    call = parse_page_call_text(text, &error);
    g_free(text);
  } else {
    call = parse_page_call(json(), &error);
  }
  if (!call) {
    respond(Reply::reject(error));
    return;
  }
  pending->as_text = call->answer_as_text;
  if (call->answer_by_fetch) pending->by_fetch = &w;
  if (call->cmd.rfind("plugin:", 0) == 0) {
    if (auto refusal = app_context_.facility_check(w.label, call->cmd)) {
      respond(Reply::reject(*refusal));
      return;
    }
    run_facility(w, call->cmd, call->args, std::move(respond));
    return;
  }
  Invocation inv;
  inv.command = call->cmd;
  inv.payload = Payload::of(std::move(call->args));
  inv.app = self;
  inv.window_label = w.label;
  inv.respond = respond;
  if (!handler_ || !handler_(inv)) respond(Reply::reject(not_found_text(call->cmd)));
}

}  // namespace tw::shell
