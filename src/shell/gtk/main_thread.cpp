/*
 * Moves the work to the heap and hands it to GLib's default context, which runs it once; the
 * destroy notifier frees it, whether it ran at once or was queued.
 */
#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace quillmarsh::desktop {

void run_on_main_thread(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillmarsh::desktop
