// Snapshots of a facet table for the library's reader; see mesh_snapshot.h.
#include "mesh_snapshot.h"

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZARN_POSIX_FILES 1
#endif

#include "fatal.h"
#include "thread_pieces.h"

namespace {

// Facets from which a table is taken on several threads.
constexpr std::size_t kPiecesFrom = 16384;

// Shortest round-trip digits, independent of the locale: the reader's
// correctly rounded conversion gives back the same double.
void put_number(std::string* out, double v) {
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // the conversion cannot run out of room and its error code needs no test.
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
}

void put_triple(std::string* out, const char* lead, const double* v) {
    out->append(lead);
    for (int k = 0; k < 3; ++k) {
        out->push_back(' ');
        put_number(out, v[k]);
    }
    out->push_back('\n');
}

// `err` 0 leaves out the system's reason. `total` 0 leaves out the byte count, as when the file
// could not even be created.
[[noreturn]] void throw_write_error(const std::string& dir, const char* what, int err,
                                    std::size_t done, std::size_t total) {
    std::string m = "cannot write the mesh copy that the samples read into " + dir + ": " + what;
    if (err != 0) m += std::string(" (") + std::strerror(err) + ")";
    if (total > 0)
        m += "; " + std::to_string(done) + " of " + std::to_string(total) + " bytes were written";
    m += ". Set TMPDIR to a directory with room for it before R starts, or free memory\n";
    throw ZarnFatal(m);
}

}  // namespace

std::string canonical_stl(const Facet* facets, int n) {
    std::string out;
    // 200 bytes a facet is only an estimate that saves regrowth; longer text still fits. The cast
    // comes before the product because 20,000,000 facets times 200 would overflow an int. A zero
    // or negative `n` gives just the solid and endsolid lines.
    out.reserve((std::size_t)(n > 0 ? n : 0) * 200 + 32);
    out.append("solid zarn\n");
    for (int f = 0; f < n; ++f) {
        put_triple(&out, "facet normal", facets[f].normal);
        out.append("  outer loop\n");
        put_triple(&out, "    vertex", facets[f].vertex1);
        put_triple(&out, "    vertex", facets[f].vertex2);
        put_triple(&out, "    vertex", facets[f].vertex3);
        out.append("  endloop\nendfacet\n");
    }
    out.append("endsolid zarn\n");
    return out;
}

// Four pieces per thread let a thread that finishes early take another: 16,384 facets on 8 threads
// make 32 pieces of 512.
int facet_table_pieces(std::size_t n, int threads) {
    return (threads > 1 && n >= kPiecesFrom) ? 4 * threads : 1;
}

std::vector<Facet> facets_as_read(const double* columns, std::size_t n, const char* name,
                                  int threads) {
    std::vector<Facet> facets(n, Facet{});
    // Each facet's record and area depend on its own values alone: a large
    // table is taken in pieces side by side. Threads started here take the
    // calling thread's rounding mode, which is to nearest where it matters.
    const int pieces = facet_table_pieces(n, threads);
    // One char per piece, not vector<bool>, whose packed bits would make threads write to the same
    // byte.
    std::vector<char> finite((std::size_t)pieces, 1);
    // Each piece ends where the next begins, so no facet is skipped or taken twice: 10 facets in 4
    // pieces would split at 0, 2, 5, 7 and 10.
    const auto piece = [&](int k, std::size_t* b, std::size_t* e) {
        *b = n * (std::size_t)k / (std::size_t)pieces;
        *e = n * (std::size_t)(k + 1) / (std::size_t)pieces;
    };
    run_pieces(threads, pieces, [&](int, int k) {
        std::size_t b, e;
        piece(k, &b, &e);
        bool ok = true;
        // The copy stands left of && so that it still runs after a non-finite value: the text path
        // below needs every record filled.
        for (std::size_t f = b; f < e; ++f)
            ok = take_facet_record(columns, n, f, &facets[f]) && ok;
        finite[(std::size_t)k] = ok;
    });
    bool direct = std::fegetround() == FE_TONEAREST;
    for (const char ok : finite) direct = direct && ok;
    if (direct) {
        run_pieces(threads, pieces, [&](int, int k) {
            std::size_t b, e;
            piece(k, &b, &e);
            for (std::size_t f = b; f < e; ++f) reader_facet_area(&facets[f]);
        });
        return facets;
    }
    // The areas of `facets` are still zero here, which does no harm because the text holds only
    // normals and vertices.
    const std::string text = canonical_stl(facets.data(), (int)n);
    const int count = count_text_facets(text.data(), text.size(), name);
    std::vector<Facet> read((std::size_t)(count > 0 ? count : 0), Facet{});
    facet_properties_text(text.data(), text.size(), name, count, read.data());
    return read;
}

MeshSnapshot write_mesh_snapshot(const Facet* facets, int n, const std::string& dir) {
    return write_snapshot_text(canonical_stl(facets, n), dir);
}

MeshSnapshot write_snapshot_text(const std::string& text, const std::string& dir) {
    MeshSnapshot s;
#ifdef ZARN_POSIX_FILES
    // -1 means no file yet: each way of making one is tried only if those before it failed.
    int fd = -1;
    bool named = false;
    std::string name;
#if defined(__linux__) && defined(MFD_CLOEXEC)
    // Best of all, a file in memory that no directory ever holds: a full or
    // read-only temporary directory does not matter.
    fd = memfd_create("zarn-mesh", MFD_CLOEXEC);
#endif
#if defined(O_TMPFILE) && defined(__linux__)
    if (fd < 0) fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        // mkstemp replaces the X's in place, so it needs a writable buffer; sizeof tail brings the
        // terminating null along.
        std::vector<char> tmpl(dir.begin(), dir.end());
        const char tail[] = "/zarn-mesh-XXXXXX";
        tmpl.insert(tmpl.end(), tail, tail + sizeof tail);
        fd = mkstemp(tmpl.data());
        if (fd < 0) throw_write_error(dir, "the file cannot be created", errno, 0, 0);
        name = tmpl.data();
        named = true;
    }
    std::size_t done = 0;
    // write may take only part of the text, so each round goes on from `done`. A signal before any
    // byte was written just repeats the round.
    while (done < text.size()) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A return of 0 sets no errno, so a full device is reported. errno is saved first
            // because close and unlink may change it.
            const int err = w < 0 ? errno : ENOSPC;
            close(fd);
            if (named) unlink(name.c_str());
            throw_write_error(dir, "the write stopped short", err, done, text.size());
        }
        done += (std::size_t)w;
    }
    // Reached through the descriptor table, the copy needs no name.
    const std::string via = "/proc/self/fd/" + std::to_string(fd);
    struct stat st;
    // The name is given up only once the descriptor path is seen to reach a regular file. Without
    // /proc the stat fails, and the file keeps its name for the samples to open.
    if (named && stat(via.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        unlink(name.c_str());
        named = false;
    }
    // The descriptor must stay open until close_mesh_snapshot: `via` contains its number, and an
    // unnamed file vanishes with its last descriptor.
    s.fd = fd;
    s.named = named;
    s.path = named ? name : via;
    return s;
#else
    std::string name = dir + "/zarn-mesh-" + std::to_string((long long)(std::size_t)&text) + ".stl";
    std::FILE* fp = std::fopen(name.c_str(), "wb");
    if (fp == nullptr) throw_write_error(dir, "the file cannot be created", errno, 0, 0);
    const std::size_t w = std::fwrite(text.data(), 1, text.size(), fp);
    const bool ok = w == text.size() && std::fclose(fp) == 0;
    if (!ok) {
        std::remove(name.c_str());
        throw_write_error(dir, "the write stopped short", errno, w, text.size());
    }
    s.path = name;
    s.named = true;
    return s;
#endif
}

// Resetting both fields makes a second call do nothing, so it cannot close a descriptor number
// that has since been reused.
void close_mesh_snapshot(MeshSnapshot* s) {
#ifdef ZARN_POSIX_FILES
    if (s->fd >= 0) close(s->fd);
#endif
    if (s->named) std::remove(s->path.c_str());
    s->fd = -1;
    s->named = false;
}
