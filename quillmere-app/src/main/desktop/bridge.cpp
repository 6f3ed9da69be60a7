/*
 * Connects the page's JavaScript to native code. A document-start script defines
 * `window.__qmBridge` and `window.__qmDispatch`, and each `invoke` posts a message to the `qm`
 * handler, which `on_message` receives together with a reply object. `on_message` refuses pages
 * outside the app's origin, decodes the message with `decode_invocation`, and `run` hands it to
 * one of four commands. Each command answers through a shared PendingReply that resolves or
 * rejects the page's promise. Answers produced off the main thread are sent back to it with
 * `run_on_main` before the reply is settled.
 */
#include "main/desktop/bridge.h"

#include <memory>

#include "main/commands.h"
#include "main/desktop/page.h"
#include "main/desktop/shell.h"
#include "util/json.h"

namespace quillmere_app {

namespace {

// Defines the bridge before the page's scripts run. Events come in through
// `__qmDispatch` with the payload as JSON text. A route sent while the page
// does not yet listen (it subscribes only once it has drawn itself) is kept,
// the last one, for its first listener.
constexpr const char* bridge_script = R"JS((() => {
  const listeners = new Map();
  const openEvent = 'quillmere://open';
  let heldRoute;
  const asError = (reason) =>
    new Error(typeof reason === 'string' ? reason : (reason && reason.message) || String(reason));
  const deliver = (handler, payload) => {
    try { handler(payload); } catch (error) { console.error(error); }
  };
  const bridge = Object.freeze({
    invoke(command, args) {
      return window.webkit.messageHandlers.qm
        .postMessage({ command, args: args === undefined ? {} : args })
        .then((result) => (result === undefined ? null : result), (reason) => { throw asError(reason); });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      if (event === openEvent && heldRoute !== undefined) {
        const text = heldRoute;
        heldRoute = undefined;
        queueMicrotask(() => { if (set.has(entry)) deliver(entry, JSON.parse(text)); });
      }
      return Promise.resolve(() => { set.delete(entry); });
    },
  });
  Object.defineProperty(window, '__qmBridge', { value: bridge });
  Object.defineProperty(window, '__qmDispatch', {
    value: (event, text) => {
      const set = listeners.get(event);
      if (!set || set.size === 0) {
        if (event === openEvent) heldRoute = text;
        return;
      }
      const payload = JSON.parse(text);
      for (const handler of [...set]) deliver(handler, payload);
    },
  });
})();)JS";

// Must match `messageHandlers.qm` in the script and the `::qm` detail of the signal connected in
// install_bridge.
constexpr const char* handler_name = "qm";

// A reply the page waits for, answered once on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Takes its own references to the reply and the context so both outlive the signal handler;
    // the last shared_ptr owner drops them in the destructor.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void resolve(const Json& value) {
        const std::string text = util::dump(value);
        // The value crosses as JSON text, dumped here and rebuilt as a JS value in the page's
        // context; the local reference is released once it has been returned.
        JSCValue* result = jsc_value_new_from_json(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
    }
    void reject(const std::string& sentence) { webkit_script_message_reply_return_error_message(reply, sentence.c_str()); }
    // A success resolves the page's promise with the value; a failure rejects it with the
    // failure's sentence.
    void settle(const util::Result<Json>& result) {
        if (result) resolve(*result);
        else reject(result.error());
    }
};

std::optional<Json> message_json(JSCValue* value) {
    // Null when the JS value cannot be written as JSON; the text is freed after parsing, and an
    // unparsable text also gives no JSON.
    char* text = jsc_value_to_json(value, 0);
    if (!text) return std::nullopt;
    auto parsed = parse_json(text);
    g_free(text);
    return parsed;
}

// Success becomes JSON null, so the page's promise resolves with null; a failure keeps its
// sentence.
util::Result<Json> void_result(const util::Result<void>& result) {
    if (!result) return util::fail(result.error());
    return Json(nullptr);
}

void run_local_call(Shell&, Json args, std::shared_ptr<PendingReply> pending) {
    std::string op = util::json_str(args, "op");
    // decode_invocation has already required `op` and `args` for local_call, so the null default
    // is not reached from on_message.
    Json op_args = args.contains("args") ? args["args"] : Json(nullptr);
    // Whatever thread calls back, the reply is settled on the main thread; each lambda's copy of
    // pending keeps the reply alive until then.
    local_call(std::move(op), std::move(op_args), [pending](util::Result<Json> result) {
        run_on_main([pending, result = std::move(result)] { pending->settle(result); });
    });
}

void run_pick_folder(Shell& shell, std::shared_ptr<PendingReply> pending) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Where should the trigger's new session run?", GTK_WINDOW(shell.window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The shared_ptr is boxed on the heap because signal data is a raw pointer; the destroy notify
    // deletes the box when the connection goes away with the dialog.
    auto* holder = new std::shared_ptr<PendingReply>(std::move(pending));
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto& waiting = *static_cast<std::shared_ptr<PendingReply>*>(data);
            Json answer = nullptr;
            // Cancelling, or any response other than accept, answers null; an accepted path that
            // chosen_folder rejects also answers null.
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    if (auto folder = chosen_folder(path)) answer = *folder;
                    g_free(path);
                }
            }
            waiting->resolve(answer);
            // Drops the chooser's creation reference after answering, which ends the dialog and
            // with it the connection holding the reply.
            g_object_unref(dialog);
        }),
        holder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingReply>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void run(Shell& shell, const Invocation& call, std::shared_ptr<PendingReply> pending) {
    // decode_invocation lets through only four names, so whatever passes local_call, pick_folder
    // and watch_again is open_url.
    if (call.command == "local_call") return run_local_call(shell, call.args, std::move(pending));
    if (call.command == "pick_folder") return run_pick_folder(shell, std::move(pending));
    if (call.command == "watch_again") {
        watch_again(shell.app());
        return pending->resolve(nullptr);
    }
    // open_url
    pending->settle(void_result(open_url(shell.app(), util::json_str(call.args, "url"))));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // The reply is wrapped before any check so that every refusal below still answers the page's
    // promise.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // Only the app's own page may reach the resident or the opener.
    const char* uri = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
    // With no view, or a URI that fails is_app_page, the message is refused; returning TRUE tells
    // WebKit the reply was taken.
    if (!uri || !is_app_page(uri)) {
        pending->reject("Only the Quillmere app's own page may use its commands.");
        return TRUE;
    }
    auto json = message_json(message);
    // Text that is not JSON takes the same refusal path as an invalid invocation.
    auto call = json ? decode_invocation(*json) : util::Result<Invocation>(util::fail("The command could not be read."));
    if (!call) {
        pending->reject(call.error());
        return TRUE;
    }
    run(shell, *call, std::move(pending));
    return TRUE;
}

}  // namespace

util::Result<Invocation> decode_invocation(const Json& message) {
    // Checks only the shape each command needs. Every command needs a text `command` and an object
    // `args`. local_call also needs a text `op` and an `args` member of any type, open_url needs a
    // text `url`, and watch_again and pick_folder need nothing more. E.g.
    // {"command":"open_url","args":{}} fails with the sentence about "url".
    auto command = util::as_str(util::field(message, "command"));
    if (!command) return util::fail("The command has no name.");
    const Json* args = util::field(message, "args");
    if (args == nullptr || !args->is_object()) return util::fail("The command " + *command + " needs an argument object.");
    if (*command == "local_call") {
        if (!util::as_str(util::field(*args, "op"))) return util::fail("The command local_call needs \"op\", a text.");
        if (!args->contains("args")) return util::fail("The command local_call needs \"args\".");
    } else if (*command == "open_url") {
        if (!util::as_str(util::field(*args, "url"))) return util::fail("The command open_url needs \"url\", a text.");
    } else if (*command != "watch_again" && *command != "pick_folder") {
        return util::fail("There is no command " + *command + ".");
    }
    return Invocation{*command, *args};
}

void install_bridge(Shell& shell, WebKitUserContentManager* content) {
    // Injected only into the top frame of pages matching this pattern, at document start, so the
    // bridge exists before the page's scripts run.
    const char* allowed[] = {"quillmere-app://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The Shell passed as data lives until the process ends, so its address stays valid for every
    // message.
    g_signal_connect(content, "script-message-with-reply-received::qm", G_CALLBACK(on_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
}

}  // namespace quillmere_app
