/*
 * Answers page requests for the program's own scheme from the embedded assets and builds views
 * that stay on those pages. The context keeps a heap copy of the content policy for `serve`, and
 * each view keeps a heap copy of the link handler for `on_decide_policy`. A navigation is judged
 * twice: before it starts by `on_decide_policy`, which cannot tell frames apart, and once
 * committed by `on_load_changed`, which looks at the view's own address. A context has to exist
 * before a view can be made on it.
 */
#include "shell/gtk/web_view.hpp"

#include <libsoup/soup.h>

#include <string>

#include "shell/gtk/assets.hpp"
#include "shell/gtk/dialogs.hpp"

namespace quillmarsh::desktop {
namespace {

// `data` is the policy string registered in `create_web_context`. Each path through here finishes
// the request exactly once, with an error or with a response; a request left unfinished would keep
// the page waiting.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& policy = *static_cast<const std::string*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  // An address outside the program's pages takes the same not-found path as a missing file, so its
  // path is not even looked up.
  auto asset = is_own_url(uri ? uri : "") ? find_asset(path) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of Quillmarsh.", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream borrows the bytes: it gets no destroy function and makes no copy. WebKit may read
  // it after this function returns, so the bytes have to live in storage that outlasts the local
  // `asset`.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                             static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  std::string type(content_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The policy governs documents, so scripts, styles and images go out without it. An empty policy
  // sends no header at all.
  if (type.starts_with("text/html") && !policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop the local references; the response holds its own on the stream, and the request on
  // the response.
  g_object_unref(response);
  g_object_unref(stream);
}

bool allowed_in_frame(std::string_view uri) {
  return is_own_url(uri) || uri.starts_with("data:") || uri.starts_with("blob:") || uri.starts_with("about:");
}

bool is_web_address(std::string_view uri) {
  const auto lower = [&](std::size_t length) {
    std::string head(uri.substr(0, length));
    for (char& c : head) c = static_cast<char>(g_ascii_tolower(c));
    return head;
  };
  return lower(7) == "http://" || lower(8) == "https://";
}

// A message frame's links (every one opens a new browsing context) reach this decision: none is
// followed, and a web link the user clicked goes to the page, which asks before opening it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // FALSE leaves other decisions, such as those about responses, to WebKit's default. The cast
  // below is valid for these two types alone, so this check has to come first.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string target = uri ? uri : "";
  // Both conditions count: a script can trigger a link click with no user gesture behind it, and
  // that must not reach the handler.
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action);
  // Frames may show data and blob documents; the top level stays on the program's pages, which
  // `on_load_committed` enforces because a decision does not tell which frame it is for.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed_in_frame(target)) return FALSE;
  // Refused whatever follows, including a new window for one of the program's own pages, since the
  // exception above covers plain navigation only. A clicked "mailto:" link, for instance, is
  // dropped here and not reported.
  webkit_policy_decision_ignore(decision);
  const auto& on_link = *static_cast<const LinkHandler*>(data);
  if (clicked && on_link && is_web_address(target)) on_link(target);
  return TRUE;
}

// Link preconnection opens a connection to a clicked link's host before any decision, and link DNS
// prefetching looks up the hosts of a message's links as it is shown: either tells the sender.
void disable_speculative_connections(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    // Features are matched by identifier, so a WebKit build that lacks one of them passes through
    // the loop unchanged.
    if (id == "LinkPreconnect" || id == "LinkDNSPrefetch") webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// Catches what the policy decision had to let through: a "data:", "blob:" or "about:" document
// that lands at the top level is replaced by the start page. The start address must itself satisfy
// `is_own_url`, or each replacement would trigger another.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_own_url(uri)) {
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
  }
}

// Takes over confirmation prompts and leaves alerts, text prompts and the rest to WebKit. `data`
// is the parent window, held without a reference, so it has to outlive the view's signals.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // The answer may come after this handler has returned, and the extra reference keeps the dialog
  // alive until then. The callback has to run once: it passes on the answer, lets the page's
  // script continue and drops the reference.
  webkit_script_dialog_ref(dialog);
  ask_question(GTK_WINDOW(data), webkit_script_dialog_get_message(dialog), [dialog](bool yes) {
    webkit_script_dialog_confirm_set_confirmed(dialog, yes);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

}  // namespace

// The caller owns the returned reference.
WebKitWebContext* create_web_context(const WebViewOptions& options) {
  WebKitWebsiteDataManager* data;
  if (options.data_folder) {
    auto web_data = (*options.data_folder / "webview").string();
    // Data and cache get sibling folders, "webview" and "webview-cache", under the data folder.
    auto web_cache = (*options.data_folder / "webview-cache").string();
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    web_data.c_str(), "base-cache-directory", web_cache.c_str(),
                                                    nullptr));
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(kScheme);
  // The policy is copied to the heap and deleted when the context drops the registration, so
  // `options` need not outlive this call.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, new std::string(options.content_policy),
                                         [](gpointer policy) { delete static_cast<std::string*>(policy); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the scheme as secure for mixed-content checks, and below as one that may receive
  // cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

// The view comes back with a floating reference, as new widgets do, for the container it is put in
// to take over.
WebKitWebView* create_web_view(WebKitWebContext* context, GtkWindow* dialog_parent, LinkHandler on_link) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The context can be set only at construction, hence `g_object_new` with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  disable_speculative_connections(settings);
  // The handler copy belongs to the signal connection and is deleted with it. An empty handler is
  // allowed: clicked links are then refused without a report.
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new LinkHandler(std::move(on_link)),
                        [](gpointer handler, GClosure*) { delete static_cast<LinkHandler*>(handler); },
                        GConnectFlags(0));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), dialog_parent);
  return view;
}

}  // namespace quillmarsh::desktop
