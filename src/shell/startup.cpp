#include "shell/startup.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/private_files.hpp"
#include "storage/data_folder.hpp"

namespace quillmarsh::shell {

namespace {
void* run_job(void* raw) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(raw));
  (*job)();
  return nullptr;
}

Status thread_failure(int code) { return fail(std::string(kThreadFailure) + ": " + std::strerror(code)); }
}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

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
  owned.release();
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

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace quillmarsh::shell
