#pragma once
// Posting work to the GTK main loop from any thread.
#include <functional>

namespace quillmarsh::desktop {

// Runs `work` on the thread of the default main context: at once when already there, else queued.
void run_on_main_thread(std::function<void()> work);

}  // namespace quillmarsh::desktop
