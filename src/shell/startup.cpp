/*
 * Handles the process-level side of starting and ending: resource limits, private data files, a
 * start-up thread with its own stack size, and end signals. A signal handler and a waiting thread
 * share one pipe, through which a signal becomes an ordinary function call. `fail_startup` leaves
 * through `end_process`.
 */
#include "shell/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/private_files.hpp"
#include "storage/data_folder.hpp"

namespace quillmarsh::shell {

namespace {
// Takes back ownership of the job that `run_on_startup_thread` released, and frees it on this
// thread once it has run.
void* run_job(void* raw) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(raw));
  (*job)();
  return nullptr;
}

Status thread_failure(int code) { return fail(std::string(kThreadFailure) + ": " + std::strerror(code)); }

// The handler only wakes the thread that ends the program: nothing else is safe inside a handler.
int end_signal_pipe[2] = {-1, -1};

extern "C" void note_end_signal(int) {
  // The handler may interrupt code that is about to read `errno`, and the write can change it.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(end_signal_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

// Lifts the soft limit to the hard one, which needs no privilege: 1024 with a hard limit of 4096
// becomes 4096. On failure the old limit stays.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The mask is narrowed first so that it already applies to the folders created below. Core dumps
// are turned off because they would write the process's memory to disk.
void start_privately() {
  private_files::narrow_creation_mask();
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto folder = locate_data_folder();
  // Without a folder the start fails later, in setup, with its own message.
  if (!folder) return;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) return;
  private_files::set_private_folder(*folder);
  private_files::narrow_tree(*folder);
}

// Blocks until the job has finished, so the job may refer to the caller's locals. The status tells
// whether the thread could be started, not how the job went.
Status run_on_startup_thread(std::function<void()> job) {
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return thread_failure(code);
  if (int code = pthread_attr_setstacksize(&attributes, kStartupStackBytes); code != 0) {
    pthread_attr_destroy(&attributes);
    return thread_failure(code);
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(job));
  pthread_t thread;
  int code = pthread_create(&thread, &attributes, run_job, owned.get());
  pthread_attr_destroy(&attributes);
  if (code != 0) return thread_failure(code);
  // Released only after the thread exists; on the failure return above, `owned` still frees the
  // job.
  owned.release();
  // Linux allows 15 characters in a thread name, and this one has 14. The handle is valid until
  // the join, even if the job is already done.
  pthread_setname_np(thread, "context-create");
  pthread_join(thread, nullptr);
  return {};
}

void fail_startup(std::string_view line) {
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  end_process(kExitStartupFailure);
}

// The first successful call wins: a later one returns at once and its `end` is dropped. If no pipe
// can be made, the signals keep their previous handling.
void on_end_signals(std::function<void()> end) {
  if (end_signal_pipe[0] >= 0 || ::pipe2(end_signal_pipe, O_CLOEXEC) != 0) return;
  // A full pipe already holds a wake-up: the handler must never block.
  (void)::fcntl(end_signal_pipe[1], F_SETFL, O_NONBLOCK);
  // Reads a single wake-up, so `end` runs once however many signals arrive.
  std::thread([end = std::move(end)] {
    char byte = 0;
    while (::read(end_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    end();
  }).detach();
  struct sigaction action {};
  action.sa_handler = note_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Installed last, when the pipe is ready for the handler to write to.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) (void)::sigaction(signal, &action, nullptr);
}

// `_Exit` runs no destructors or exit handlers and need not flush buffered output, hence the
// flushes first.
void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace quillmarsh::shell
