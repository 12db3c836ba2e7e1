// Regular-file opening and locale-independent number conversion for the mesh
// readers; see mesh_io.h.
#include "mesh_io.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZARN_POSIX_FILES 1
#endif

#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include "fatal.h"

namespace {

#ifdef ZARN_POSIX_FILES
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void throw_not_regular(const char* path, mode_t mode) {
    throw ZarnFatal(std::string("Mesh file ") + path + " is " + kind_of(mode) +
                    ", not a regular file: a mesh is read only from a regular file\n");
}
#endif

}  // namespace

int open_mesh_descriptor(const char* path) {
#ifdef ZARN_POSIX_FILES
    // The type is looked at before the file is opened: opening a FIFO for
    // reading waits for a writer, and opening some devices has effects.
    struct stat st;
    if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    if (!S_ISREG(st.st_mode)) throw_not_regular(path, st.st_mode);
    // The name may have been replaced since; without blocking, the opened
    // object is checked again and only a regular file is kept.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        throw_not_regular(path, st.st_mode);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
#else
    (void)path;
    return -1;
#endif
}

std::FILE* open_mesh_file(const char* path) {
#ifdef ZARN_POSIX_FILES
    const int fd = open_mesh_descriptor(path);
    if (fd < 0) return nullptr;
    std::FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) close(fd);
    return fp;
#else
    return std::fopen(path, "r");
#endif
}

double strtod_c_locale(const char* s, char** end) {
#if defined(__GLIBC__) || defined(__APPLE__) || defined(__FreeBSD__)
    // One C locale for the process, made on first use (thread-safe in C++11);
    // should it fail, the conversion below still needs '.' as decimal point.
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    if (c_locale != (locale_t)0) return strtod_l(s, end, c_locale);
#endif
    // Without a per-call locale: the host's decimal point put in place of
    // '.', so that the host's strtod reads the digits as the C locale would.
    const char* point = std::localeconv()->decimal_point;
    if (point == nullptr || std::strcmp(point, ".") == 0) return std::strtod(s, end);
    std::string copy(s);
    const std::size_t dot = copy.find('.');
    if (dot == std::string::npos || std::strlen(point) != 1) return std::strtod(s, end);
    copy[dot] = point[0];
    char* e = nullptr;
    const double v = std::strtod(copy.c_str(), &e);
    if (end != nullptr) *end = const_cast<char*>(s) + (e - copy.c_str());
    return v;
}

int mesh_path_kind(const char* path, int* err) {
    *err = 0;
#ifdef ZARN_POSIX_FILES
    struct stat st;
    if (stat(path, &st) != 0) {
        *err = errno;
        return -1;
    }
    if (S_ISREG(st.st_mode)) return 0;
    if (S_ISDIR(st.st_mode)) return 1;
    if (S_ISFIFO(st.st_mode)) return 2;
    if (S_ISCHR(st.st_mode)) return 3;
    if (S_ISBLK(st.st_mode)) return 4;
    if (S_ISSOCK(st.st_mode)) return 5;
    return 6;
#else
    std::FILE* fp = std::fopen(path, "r");
    if (fp == nullptr) {
        *err = errno;
        return -1;
    }
    std::fclose(fp);
    return 0;
#endif
}
