// Preloaded into the remote binary by the start-up benchmark: the first time libpng is asked
// for a writer, the --screenshot frame has been drawn and only its encoding and the exit are
// left. At that moment the process's CPU time (all threads) and the monotonic clock are written
// to the file REMOTE_FIRST_FRAME_PROBE names, as "<cpu microseconds> <monotonic nanoseconds>".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

std::atomic<bool> noted{false};

void note_first_frame() {
    if (noted.exchange(true)) return;
    const char* path = std::getenv("REMOTE_FIRST_FRAME_PROBE");
    if (path == nullptr || *path == '\0') return;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long cpu_us =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    const long long mono_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%lld %lld\n", cpu_us, mono_ns);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// libpng's writer constructors, with its pointer types as void*.
void* png_create_write_struct(const char* version, void* error, void* on_error, void* on_warning) {
    note_first_frame();
    using Fn = void* (*)(const char*, void*, void*, void*);
    static const Fn real = next<Fn>("png_create_write_struct");
    return real ? real(version, error, on_error, on_warning) : nullptr;
}

void* png_create_write_struct_2(const char* version, void* error, void* on_error, void* on_warning, void* mem,
                                void* on_malloc, void* on_free) {
    note_first_frame();
    using Fn = void* (*)(const char*, void*, void*, void*, void*, void*, void*);
    static const Fn real = next<Fn>("png_create_write_struct_2");
    return real ? real(version, error, on_error, on_warning, mem, on_malloc, on_free) : nullptr;
}
}
