/* Preloaded into the tool by the durable-write tests: logs each fsync (with the path of
 * what it syncs) and each rename and hard link, one line each, to $VANTREL_SYNC_LOG, then
 * makes the real call. The order of the lines is what the tests read. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The build hides symbols by default; these must replace the C library's. */
#define EXPORTED __attribute__((visibility("default")))

static void Log(const char* what, const char* a, const char* b) {
    const char* log = getenv("VANTREL_SYNC_LOG");
    if (log == NULL) return;
    char line[8192];
    const int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (n > 0) {
        const ssize_t ignored = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line);
        (void)ignored;
    }
    close(fd);
}

EXPORTED int fsync(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    Log("fsync", path, NULL);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

EXPORTED int rename(const char* from, const char* to) {
    Log("rename", from, to);
    int (*real)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

EXPORTED int link(const char* from, const char* to) {
    Log("link", from, to);
    int (*real)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    return real(from, to);
}
