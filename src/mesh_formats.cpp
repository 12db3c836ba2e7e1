// The mesh file readers; see mesh_formats.h.
#include "mesh_formats.h"

#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fatal.h"
#include "mesh_io.h"
#include "thread_pieces.h"

namespace {

// Turns a mesh, given as a path or as bytes in memory, into a MeshTable: twelve doubles per facet
// (normal, then three vertices) and one part index. Bytes flow from a Source into one Reader,
// which hands out lines or exact byte counts and keeps the position and line number. read_source
// looks at the buffered head without consuming it and passes the same Reader to one format's
// function. Those functions cut polygons into triangle fans. Broken input ends in a thrown
// MeshFormatError, so the caller then gets no table; lesser oddities of binary STL become warnings
// in the table.
[[noreturn]] void fail(const std::string& what) { throw MeshFormatError(what); }

// --- byte sources --------------------------------------------------------

struct Source {
    virtual ~Source() {}
    // Up to n bytes into dst; 0 at the end. Throws on a read error.
    virtual std::size_t read(char* dst, std::size_t n) = 0;
};

// A file through zlib, which reads a gzip stream decompressed and any other
// file as it is.
struct GzSource : Source {
    gzFile gz = nullptr;
    explicit GzSource(int fd) {
        // The stream takes over the descriptor: once gzdopen succeeds, gzclose in the destructor
        // closes it. When it fails the descriptor is still ours, and the destructor does not run
        // for a constructor that throws, so it must be closed here.
        gz = gzdopen(fd, "rb");
        if (gz == nullptr) {
#if defined(__unix__) || defined(__APPLE__)
            close(fd);
#endif
            fail("it cannot be opened for reading");
        }
        gzbuffer(gz, 1 << 17);
    }
    ~GzSource() override {
        if (gz != nullptr) gzclose(gz);
    }
    std::size_t read(char* dst, std::size_t n) override {
        // gzread takes an unsigned count but returns an int, so a request is cut to 2^30 bytes,
        // which fits both. Callers loop, so a short read does no harm.
        const unsigned chunk = (unsigned)std::min<std::size_t>(n, 1u << 30);
        const int got = gzread(gz, dst, chunk);
        if (got < 0) {
            int err = 0;
            const char* msg = gzerror(gz, &err);
            fail(std::string("reading it failed (") + (msg != nullptr ? msg : "read error") +
                 "; a gzip file cut short?)");
        }
        return (std::size_t)got;
    }
    // Asked only once the reading is done (see read_mesh_table), when zlib has seen the head of
    // the file and knows whether it is decompressing or copying.
    bool compressed() const { return gzdirect(gz) == 0; }
};

// Borrows the string, which must outlive the source. pos never passes the string's size, so the
// subtraction in read cannot wrap, and at the end read returns 0 as Source asks.
struct MemSource : Source {
    const std::string* bytes;
    std::size_t pos = 0;
    explicit MemSource(const std::string* b) : bytes(b) {}
    std::size_t read(char* dst, std::size_t n) override {
        const std::size_t k = std::min(n, bytes->size() - pos);
        std::memcpy(dst, bytes->data() + pos, k);
        pos += k;
        return k;
    }
};

// Lines and bytes of a source, through one buffer on the heap that grows
// only to hold one line (up to kMaxLine).
class Reader {
public:
    explicit Reader(Source* s) : src_(s), buf_(kBlock) {}

    // At least `want` bytes buffered, or all that is left; the count held.
    std::size_t fill(std::size_t want) {
        // The count returned may be larger than `want`, since a read takes as much as the buffer
        // has room for. It is smaller than `want` only when the source has ended.
        if (end_ - pos_ >= want || eof_) return end_ - pos_;
        // Moving the unread bytes to the front makes room without growing the buffer, but every
        // pointer taken earlier from data() or next_line is invalid afterwards.
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (buf_.size() < want) buf_.resize(want);
        // One read may give fewer bytes than asked for, hence the loop. Within it end_ < want <=
        // buf_.size(), so the room offered is never zero and a result of 0 can only mean the end
        // of the source.
        while (end_ < want && !eof_) {
            const std::size_t got = src_->read(buf_.data() + end_, buf_.size() - end_);
            if (got == 0) eof_ = true;
            end_ += got;
        }
        return end_ - pos_;
    }
    const char* data() const { return buf_.data() + pos_; }
    void skip(std::size_t n) {
        pos_ += n;
        consumed_ += n;
    }
    std::uint64_t consumed() const { return consumed_; }
    // Passes over n buffered bytes that hold `lines` whole lines.
    void skip_lines(std::size_t n, long lines) {
        skip(n);
        line_ += lines;
    }

    // The next line without its line feed; false at the end of the source.
    bool next_line(const char** b, const char** e) {
        // Counts the bytes already searched for a line feed. It is an offset from pos_, not a
        // pointer, so it stays right when fill moves or reallocates the buffer, and a long line is
        // not searched from its start after each refill.
        std::size_t scanned = 0;
        for (;;) {
            const std::size_t avail = end_ - pos_;
            const char* p = buf_.data() + pos_;
            const void* lf = scanned < avail ? std::memchr(p + scanned, '\n', avail - scanned)
                                             : nullptr;
            if (lf != nullptr) {
                const std::size_t n = (std::size_t)(static_cast<const char*>(lf) - p);
                *b = p;
                *e = p + n;
                // Skipping moves only pos_, so *b and *e go on pointing at the line until the next
                // call that refills the buffer. Callers must finish with a line, or copy it,
                // before they ask for another.
                skip(n + 1);
                ++line_;
                return true;
            }
            scanned = avail;
            // eof_ is set only after a read returned nothing, so what is buffered now is all there
            // is: either an unterminated last line or nothing at all.
            if (eof_) {
                if (avail == 0) return false;
                *b = p;
                *e = p + avail;
                skip(avail);
                ++line_;
                return true;  // the last line, without a line feed
            }
            // Without this bound a huge file that holds no line feed would be taken into memory
            // whole as one line.
            if (avail >= kMaxLine)
                fail("line " + std::to_string(line_ + 1) + " is longer than " +
                     std::to_string(kMaxLine >> 20) + " MiB");
            // Asks for double what is held, but for at least one more block: with 3 MiB held and
            // no line feed the next goal is 6 MiB, with nothing held it is 1 MiB. Doubling keeps
            // the total copying in proportion to the line's length.
            fill(std::max(avail + kBlock, std::min(2 * avail, kMaxLine)));
        }
    }
    long line() const { return line_; }

    // Exactly n bytes (false at an early end, with the bytes read in *got).
    bool read_exact(char* dst, std::size_t n, std::size_t* got = nullptr) {
        std::size_t done = 0;
        while (done < n) {
            std::size_t avail = end_ - pos_;
            if (avail == 0) {
                // A record can straddle the end of the buffer. Its first part has been copied by
                // then, so only the missing bytes are asked for: with 20 of 50 bytes copied, fill
                // is asked for 30.
                avail = fill(std::min(n - done, kBlock));
                if (avail == 0) break;
            }
            const std::size_t k = std::min(avail, n - done);
            std::memcpy(dst + done, buf_.data() + pos_, k);
            skip(k);
            done += k;
        }
        if (got != nullptr) *got = done;
        return done == n;
    }
    // Bytes left until the end (read and dropped).
    std::uint64_t drain() {
        // Goes through skip, so consumed() also counts the dropped bytes. The buffer is reused
        // from block to block, and a long tail costs no memory.
        std::uint64_t n = 0;
        for (;;) {
            const std::size_t avail = end_ - pos_;
            n += avail;
            skip(avail);
            if (eof_) return n;
            if (fill(kBlock) == 0) return n;
        }
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kMaxLine = std::size_t(64) << 20;
    Source* src_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    std::uint64_t consumed_ = 0;
    long line_ = 0;
};

// --- text helpers --------------------------------------------------------

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Whitespace-separated tokens of a line.
struct Tokens {
    // Both pointers look into the caller's line, and the tokens handed out are parts of it and not
    // copies, so they live no longer than the Reader's line does.
    const char* p;
    const char* e;
    Tokens(const char* b, const char* end) : p(b), e(end) {}
    bool next(const char** tb, const char** te) {
        while (p < e && is_space(*p)) ++p;
        if (p == e) return false;
        *tb = p;
        while (p < e && !is_space(*p)) ++p;
        *te = p;
        return true;
    }
    // The rest of the line, trimmed.
    std::string rest() {
        while (p < e && is_space(*p)) ++p;
        const char* q = e;
        while (q > p && is_space(q[-1])) --q;
        return std::string(p, q);
    }
};

// Compares without regard to case, for ASCII letters only and independent of the locale. Only the
// token is folded, so `word` must be given in lower case.
bool keyword_is(const char* b, const char* e, const char* word) {
    const std::size_t n = std::strlen(word);
    if ((std::size_t)(e - b) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = b[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// A decimal number as the whole token: the double that strtod gives under
// the C locale (from_chars rounds correctly and ignores the locale). A
// leading '+' is allowed (one sign only: "+-2" is no number); "inf" and
// "nan" are read as what they say and caught by the finiteness checks.
bool parse_number(const char* b, const char* e, double* out) {
    // from_chars accepts a leading '-' but not a '+', so the plus is taken off here. The check
    // after it keeps "+-2" from passing as -2.
    if (b < e && *b == '+') {
        ++b;
        if (b < e && *b == '-') return false;
    }
    if (b == e) return false;
    const std::from_chars_result r = std::from_chars(b, e, *out, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the double range (or below it): what strtod gives.
        std::string tmp(b, e);
        *out = strtod_c_locale(tmp.c_str(), nullptr);
        return true;
    }
    // The whole token must have been used: for "1.5x" from_chars succeeds but stops at the x, and
    // the token is refused.
    return r.ec == std::errc() && r.ptr == e;
}

// Same rules for the sign as parse_number. "3.0" is refused because reading stops at the point,
// and a value beyond long long is refused through r.ec rather than wrapped.
bool parse_int(const char* b, const char* e, long long* out) {
    if (b < e && *b == '+') {
        ++b;
        if (b < e && *b == '-') return false;
    }
    const std::from_chars_result r = std::from_chars(b, e, *out);
    return r.ec == std::errc() && r.ptr == e;
}

// Makes a line fit for an error message: at most 60 characters, tabs and carriage returns as
// spaces, trailing spaces dropped, and dots where the line went on.
std::string quote_line(const char* b, const char* e) {
    std::string s;
    for (const char* p = b; p < e && s.size() < 60; ++p) s += (*p == '\t' || *p == '\r') ? ' ' : *p;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (e - b > 60) s += "...";
    return "\"" + s + "\"";
}

std::string at_line(long n) { return "line " + std::to_string(n); }

// Parts by name, in order of first appearance.
struct Parts {
    MeshTable* t;
    std::map<std::string, int> index;
    // -1 means that no part is chosen. get() then selects the part with the empty name, so that
    // part enters the table only if a facet really needs it.
    int current = -1;
    explicit Parts(MeshTable* table) : t(table) {}
    void select(const std::string& name) {
        auto it = index.find(name);
        // A name seen before gets its old index back: the names a, b, a give 0, 1, 0, and facets
        // of one name form one part even when they are scattered over the file.
        if (it != index.end()) {
            current = it->second;
            return;
        }
        current = (int)t->part_names.size();
        index[name] = current;
        t->part_names.push_back(name);
    }
    int get() {
        if (current < 0) select("");
        return current;
    }
};

void add_triangle(MeshTable* t, const double* normal, const double* a, const double* b,
                  const double* c, int part) {
    // Keeps values.size() equal to 12 * part.size(). The pointers must not lead into t->values
    // itself, because the inserts may reallocate it; the callers pass vertices kept in arrays of
    // their own.
    t->values.insert(t->values.end(), normal, normal + 3);
    t->values.insert(t->values.end(), a, a + 3);
    t->values.insert(t->values.end(), b, b + 3);
    t->values.insert(t->values.end(), c, c + 3);
    t->part.push_back(part);
    if (t->part.size() > (std::size_t)2147483647)
        fail("it holds more than 2147483647 facets, more than a facet table can hold");
}

// --- ASCII STL -----------------------------------------------------------

// The grammar's state between lines.
struct StlState {
    bool in_facet = false;
    long facet_line = 0;
    double normal[3] = {0, 0, 0};
    // The open facet's vertices, three doubles each. They are collected until endfacet, because
    // only then is it known how many there are and so how many triangles the facet gives.
    std::vector<double> verts;
};

// Reads one line (`line` its number) into `t`, failing where the grammar
// is broken. With `parts` null the reading is a guess made without knowing
// the parts: it returns false, reading nothing, at a line that begins or
// ends a solid, and adds the facets' values without their parts.
bool read_stl_line(const char* b, const char* e, long line, StlState* st, MeshTable* t,
                   Parts* parts) {
    Tokens tok(b, e);
    const char *kb, *ke;
    if (!tok.next(&kb, &ke)) return true;  // blank line
    // Takes the next three tokens of the line. Anything after the third number is not looked at,
    // so extra words at the end of a vertex or facet line do no harm.
    const auto numbers = [&](double* out, const char* what) {
        for (int k = 0; k < 3; ++k) {
            const char *nb, *ne;
            if (!tok.next(&nb, &ne) || !parse_number(nb, ne, &out[k]))
                fail(at_line(line) + " must give three numbers after \"" + what +
                     "\", but reads " + quote_line(b, e));
        }
    };
    if (keyword_is(kb, ke, "solid")) {
        if (parts == nullptr) return false;
        if (st->in_facet)
            fail(at_line(line) + " begins a solid inside the facet begun at " +
                 at_line(st->facet_line));
        parts->select(tok.rest());
    } else if (keyword_is(kb, ke, "endsolid")) {
        if (parts == nullptr) return false;
        if (st->in_facet)
            fail(at_line(line) + " ends a solid inside the facet begun at " +
                 at_line(st->facet_line));
        // Facets that follow without a new solid line must not count towards the solid just ended.
        // With -1 set, the next one goes to the part with the empty name.
        parts->current = -1;
    } else if (keyword_is(kb, ke, "facet")) {
        if (st->in_facet)
            fail(at_line(line) + " begins a facet before the facet begun at " +
                 at_line(st->facet_line) + " has ended (endfacet missing)");
        st->in_facet = true;
        st->facet_line = line;
        st->verts.clear();
        // A bare "facet" line is accepted. Its normal then stays 0 0 0 and does not carry over
        // from the facet before.
        st->normal[0] = st->normal[1] = st->normal[2] = 0.0;
        const char *nb, *ne;
        if (tok.next(&nb, &ne)) {
            if (!keyword_is(nb, ne, "normal"))
                fail(at_line(line) + " must read \"facet normal nx ny nz\", but reads " +
                     quote_line(b, e));
            numbers(st->normal, "facet normal");
        }
    } else if (keyword_is(kb, ke, "outer") || keyword_is(kb, ke, "endloop")) {
        // These lines add nothing to the table, so they are only required to stand inside a facet.
        // Whether the loops are properly opened and closed is not checked.
        if (!st->in_facet) fail(at_line(line) + " reads " + quote_line(b, e) + " outside a facet");
    } else if (keyword_is(kb, ke, "vertex")) {
        if (!st->in_facet)
            fail(at_line(line) + " gives a vertex outside a facet: " + quote_line(b, e));
        double v[3];
        numbers(v, "vertex");
        st->verts.insert(st->verts.end(), v, v + 3);
    } else if (keyword_is(kb, ke, "endfacet")) {
        if (!st->in_facet) fail(at_line(line) + " ends a facet that was never begun");
        const std::size_t nv = st->verts.size() / 3;
        if (nv < 3)
            fail("the facet begun at " + at_line(st->facet_line) + " has " + std::to_string(nv) +
                 " vertices; a facet needs three");
        // A facet of more than three vertices is cut into a fan around its first vertex: five
        // vertices give (0,1,2), (0,2,3) and (0,3,4). This keeps the vertex order, and each
        // triangle gets the facet's normal.
        const double* v = st->verts.data();
        if (parts == nullptr) {
            for (std::size_t k = 1; k + 1 < nv; ++k) {
                t->values.insert(t->values.end(), st->normal, st->normal + 3);
                t->values.insert(t->values.end(), v, v + 3);
                // Vertices k and k + 1 lie next to each other, so one insert of six doubles adds
                // both. No part is added for a guess; the merging in read_ascii_stl_pieces does
                // that and checks the facet limit there too.
                t->values.insert(t->values.end(), v + 3 * k, v + 3 * k + 6);
            }
        } else {
            const int part = parts->get();
            for (std::size_t k = 1; k + 1 < nv; ++k)
                add_triangle(t, st->normal, &v[0], &v[3 * k], &v[3 * k + 3], part);
        }
        st->in_facet = false;
    } else {
        fail(at_line(line) + " reads " + quote_line(b, e) +
             ", which is no keyword of ASCII STL (solid, facet normal, outer loop, "
             "vertex, endloop, endfacet, endsolid)");
    }
    return true;
}

// Threads that read a large text file in pieces.
int text_reader_threads() {
    const int n = omp_get_max_threads();
    return n < 1 ? 1 : n;
}

// Bytes of text per piece; pieces per thread in one batch, and at most in
// one batch (which the reader's buffer holds at once).
constexpr std::size_t kStlPiece = std::size_t(1) << 20;
// With 4 threads a batch is at most 8 pieces, or 8 MiB of text; from 16 threads on the cap of 32
// pieces holds it at 32 MiB. Two pieces per thread let a quick thread take more work while a slow
// one finishes.
constexpr int kStlPiecesPerThread = 2;
constexpr int kStlMaxPieces = 32;

// The start of the first line at or after `p` (a line start) whose first
// token is "facet", or `end`.
const char* next_facet_line(const char* p, const char* end) {
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* le = lf != nullptr ? lf : end;
        Tokens tok(p, le);
        const char *kb, *ke;
        // What is returned is the start of the line, with any indentation, not the start of the
        // word. The whole token must match, so a line beginning with "facets" is passed over.
        if (tok.next(&kb, &ke) && keyword_is(kb, ke, "facet")) return p;
        p = lf != nullptr ? lf + 1 : end;
    }
    return end;
}

// A piece of text read on its own, as if it began outside any facet: the
// values of its facets and its line count up to `clean`, the end of the
// last line after which the reading was outside any facet before it met a
// line that names a solid, a line it cannot read or the piece's end. The
// rest, from `clean` on, is for the reading in order.
struct StlPiece {
    // b and e delimit whole lines, e standing just after a line feed. The readers of a piece rely
    // on this: their search for the next line feed always finds one. A null b marks a slot that
    // the current batch does not use.
    const char* b = nullptr;
    const char* e = nullptr;
    const char* clean = nullptr;
    long lines = 0;
    MeshTable table;
};

void read_stl_piece(StlPiece* piece) {
    if (piece->b == nullptr) return;
    StlState st;
    piece->clean = piece->b;
    std::size_t clean_values = 0;
    long line = 0;
    // No failure may leave a guess. Its line numbers count from the start of the piece, so a
    // message made here would name the wrong line, and the reading in order meets the same line
    // again.
    try {
        for (const char* p = piece->b; p < piece->e;) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', piece->e - p));
            if (!read_stl_line(p, lf, line + 1, &st, &piece->table, nullptr)) break;
            ++line;
            p = lf + 1;
            // Only between facets can the reading in order take over without knowing this state.
            // If a piece holds two facets of seven lines and then an endsolid line, `clean` stands
            // at the endsolid line, with 14 lines and 24 values to its credit.
            if (!st.in_facet) {
                piece->clean = p;
                piece->lines = line;
                clean_values = piece->table.values.size();
            }
        }
    } catch (...) {
        // read again in order from `clean`, where a failure gets its message
    }
    // Drops whatever was added after the last clean point, such as part of a facet whose insert
    // ran out of memory, so the values and `clean` speak of the same lines and none is counted
    // twice.
    piece->table.values.resize(clean_values);
}

// Reads the whole lines of the buffered text in batches of pieces, the
// pieces of a batch side by side. Pieces begin at lines that begin a
// facet, where the grammar is outside any facet; each piece's lines from
// its `clean` end on are then read line by line in order with the
// grammar's true state, so the facets, parts, failures and their line
// numbers are those of reading every line in order. What is left
// (the last line without a line feed, a line longer than a batch) is for
// the caller's line-by-line reading.
void read_ascii_stl_pieces(Reader* in, MeshTable* t, StlState* st, Parts* parts, int threads,
                           std::uint64_t size_hint) {
    const int max_pieces = std::min(threads * kStlPiecesPerThread, kStlMaxPieces);
    std::vector<StlPiece> pieces;
    bool reserved = false;
    for (;;) {
        // This only looks ahead. Nothing is consumed until skip_lines at the foot of the loop, so
        // each return before that leaves the text, from this batch's start on, to the caller's
        // line-by-line reading.
        const std::size_t n = in->fill(kStlPiece * std::size_t(max_pieces));
        if (n == 0) return;
        const char* p = in->data();
        const char* last = nullptr;
        for (std::size_t k = n; k > 0; --k)
            if (p[k - 1] == '\n') {
                last = p + k;
                break;
            }
        if (last == nullptr) return;
        // The batch ends where its last facet begins (the lines from there
        // on start the next batch), unless no facet begins after its first
        // line.
        for (const char* q = last - 1; q > p;) {
            const char* s = q;
            while (s > p && s[-1] != '\n') --s;
            if (s > p && next_facet_line(s, q + 1) == s) {
                last = s;
                break;
            }
            q = s - 1;
        }
        const std::size_t len = std::size_t(last - p);
        // Cut at lines that begin a facet, about kStlPiece apart; the lines
        // before the first facet (a solid's first line) are a piece of
        // their own.
        const int count = int(std::min<std::size_t>(max_pieces, len / kStlPiece + 1));
        if (count < 2) return;
        // The pieces keep their tables' room from batch to batch.
        if (pieces.size() < std::size_t(count) + 1) pieces.resize(std::size_t(count) + 1);
        for (StlPiece& piece : pieces) {
            piece.b = piece.e = piece.clean = nullptr;
            piece.lines = 0;
            piece.table.values.clear();
        }
        const char* from = p;
        int made = 0;
        // If the batch already begins at a facet line there is no leading piece, and slot 0 takes
        // the first regular piece. The leading piece is why there is one slot more than `count`.
        const char* first = next_facet_line(p, last);
        if (first != p) {
            pieces[0].b = p;
            pieces[0].e = first;
            made = 1;
            from = first;
        }
        for (int k = 0; k < count && from < last; ++k) {
            const char* to = last;
            if (k + 1 < count) {
                // The even cut for piece k: with 6 pieces the first falls at a sixth of the batch
                // and is then moved forward to the next facet line.
                const char* at = p + len * std::size_t(k + 1) / std::size_t(count);
                // A long stretch without facets can push the previous cut beyond this one.
                // Starting again at `from` keeps pieces from overlapping, and searching after its
                // line feed keeps the piece from being empty.
                if (at < from) at = from;
                const char* lf = static_cast<const char*>(std::memchr(at, '\n', last - at));
                to = next_facet_line(lf != nullptr ? lf + 1 : last, last);
            }
            pieces[std::size_t(made)].b = from;
            pieces[std::size_t(made)].e = to;
            ++made;
            from = to;
        }
        // Each call reads the shared buffer but writes to its own piece only, so the threads need
        // no lock. The buffer must not be refilled while they run.
        run_pieces(threads, made, [&](int, int k) { read_stl_piece(&pieces[std::size_t(k)]); });
        long line = in->line();
        // The pieces' values are copied into the table side by side once
        // their places are known.
        std::vector<std::size_t> at(std::size_t(made), SIZE_MAX);
        for (int k = 0; k < made; ++k) {
            StlPiece& piece = pieces[std::size_t(k)];
            const char* q = piece.b;
            // A piece's guess holds where the reading in order is outside
            // any facet at its start: always, unless the piece before it
            // ended inside one.
            if (!st->in_facet) {
                const std::size_t facets = piece.table.values.size() / 12;
                if (facets > 0) {
                    // Asked only when there are facets to place, since get() may add the part with
                    // the empty name. One part fits all of them, because a guess stops at the
                    // first line that begins or ends a solid.
                    const int part = parts->get();
                    if (t->part.size() + facets > (std::size_t)2147483647)
                        fail("it holds more than 2147483647 facets, more than a facet table can "
                             "hold");
                    at[std::size_t(k)] = t->values.size();
                    // Only the room is made here; the copying waits. Triangles added below by the
                    // reading in order then land behind this gap, so the table keeps the file's
                    // order: 10 facets take values 0 to 119, and one read in order after them
                    // takes 120 to 131.
                    t->values.resize(t->values.size() + 12 * facets);
                    t->part.insert(t->part.end(), facets, part);
                }
                line += piece.lines;
                q = piece.clean;
            }
            // Catches up with the piece in order. When the guess was good this covers only the
            // lines from `clean` on; otherwise q is still at the start and the whole piece is read
            // here with the true state.
            for (; q < piece.e;) {
                const char* lf = static_cast<const char*>(std::memchr(q, '\n', piece.e - q));
                read_stl_line(q, lf, ++line, st, t, parts);
                q = lf + 1;
            }
        }
        // Taken only now, because the resizes and inserts above may have moved the array. From
        // here on its size is fixed, and the copies go to ranges that do not overlap.
        double* values = t->values.data();
        run_pieces(threads, made, [&](int, int k) {
            const StlPiece& piece = pieces[std::size_t(k)];
            if (at[std::size_t(k)] != SIZE_MAX)
                std::memcpy(values + at[std::size_t(k)], piece.table.values.data(),
                            piece.table.values.size() * sizeof(double));
        });
        // Room for the whole file's facets at the density of its text so
        // far (the table would otherwise be copied as it grows).
        if (!reserved && size_hint > in->consumed() + len) {
            reserved = true;
            // If 32 MiB of a 1 GiB file have been read, the ratio is 32, and the table gets room
            // for 32 times its present values plus 2 percent and 100 facets. It is an estimate
            // only; the vectors still grow if it falls short.
            const double ratio = double(size_hint) / double(in->consumed() + len);
            const double want = double(t->values.size()) * ratio * 1.02 + 1200.0;
            if (want < 1e11) {
                t->values.reserve(std::size_t(want));
                t->part.reserve(std::size_t(want / 12.0));
            }
        }
        // Consumes the batch and brings the Reader's line count up to date, so that line numbers
        // in later messages go on correctly. It comes last because the next fill overwrites the
        // text the pieces point to.
        in->skip_lines(len, line - in->line());
    }
}

void read_ascii_stl(Reader* in, MeshTable* t, std::uint64_t size_hint) {
    t->format = "stl";
    t->has_normals = true;
    Parts parts(t);
    StlState st;
    const int threads = text_reader_threads();
    // Uses the same state and parts as the loop below. The pieces may stop in the middle of the
    // file, even inside a facet, and the loop carries on from there.
    if (threads > 1) read_ascii_stl_pieces(in, t, &st, &parts, threads, size_hint);
    const char *b, *e;
    while (in->next_line(&b, &e)) read_stl_line(b, e, in->line(), &st, t, &parts);
    if (st.in_facet)
        fail("the file ends inside the facet begun at " + at_line(st.facet_line) +
             " (is it cut short, or still being written?)");
}

// --- binary STL ----------------------------------------------------------

inline std::uint32_t le32(const unsigned char* p) {
    // Built with shifts, so the result does not depend on the byte order of the machine.
    return (std::uint32_t)p[0] | ((std::uint32_t)p[1] << 8) | ((std::uint32_t)p[2] << 16) |
           ((std::uint32_t)p[3] << 24);
}

inline float le_float(const unsigned char* p) {
    const std::uint32_t u = le32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

void read_binary_stl(Reader* in, MeshTable* t, std::uint64_t size_hint) {
    t->format = "binary stl";
    t->has_normals = true;
    unsigned char head[84];
    std::size_t got = 0;
    if (!in->read_exact(reinterpret_cast<char*>(head), 84, &got))
        fail("it is too short for binary STL (" + std::to_string(got) +
             " bytes; the header and the facet count alone take 84)");
    const std::uint32_t promised = le32(head + 80);
    if (size_hint > 84) {
        // The count in the header is only a claim, so it is held against what the file's size
        // allows: 5084 bytes have room for 100 records of 50, whatever the header says. A further
        // cap of 2^26 facets bounds the reservation itself.
        const std::uint64_t fit = (size_hint - 84) / 50;
        t->values.reserve((std::size_t)std::min<std::uint64_t>(
            promised > 0 ? std::min<std::uint64_t>(promised, fit) : fit, 1u << 26) * 12);
    }
    Parts parts(t);
    const int part = parts.get();
    unsigned char rec[50];
    std::uint64_t records = 0;
    bool all_zero = true;
    std::size_t partial = 0;  // bytes of a record cut off by the end
    for (;;) {
        // A count of 0 is taken as unknown, and records are then read until the bytes run out.
        if (promised > 0 && records == promised) break;
        if (!in->read_exact(reinterpret_cast<char*>(rec), 50, &got)) {
            partial = got;
            break;
        }
        ++records;
        double v[12];
        // The twelve floats fill the first 48 bytes of a record and widen to double without
        // rounding. The last two bytes are not used.
        for (int k = 0; k < 12; ++k) v[k] = (double)le_float(rec + 4 * k);
        // The first byte that is not zero ends this test for good, so a normal file pays for it
        // only at its start.
        if (all_zero) {
            for (int k = 0; k < 48 && all_zero; ++k) all_zero = rec[k] == 0;
            // A file of zero bytes has the shape of binary STL: refused
            // early instead of read as millions of empty facets.
            if (all_zero && records == 1024)
                fail("it holds only zero bytes where the facets of binary STL should be");
        }
        add_triangle(t, v, v + 3, v + 6, v + 9, part);
    }
    // Catches the files of zeros that are too short to reach 1024 records.
    if (records > 0 && all_zero)
        fail("it holds only zero bytes where the facets of binary STL should be");
    std::uint64_t trailing = partial;
    // Both kinds of leftover end in one count: a cut-off record of fewer than 50 bytes, or
    // everything that follows the promised number of facets.
    if (promised > 0 && records == promised) trailing += in->drain();
    if (records == 0)
        fail("it is binary STL without a whole facet (" + std::to_string(in->consumed()) +
             " bytes)");
    if (promised == 0 || records < promised) {
        t->warnings.push_back("the header gives " + std::to_string(promised) +
                              " facets, but the file holds " + std::to_string(records) +
                              "; the count was taken from the file's size");
    }
    if (trailing > 0)
        t->warnings.push_back(std::to_string(trailing) + " bytes after the last facet were ignored");
}

// --- OBJ -----------------------------------------------------------------

void read_obj(Reader* in, MeshTable* t) {
    t->format = "obj";
    t->has_normals = false;
    Parts parts(t);
    std::vector<double> vx;                 // vertices, 3 each
    // Faces are kept as indices until the whole file is read, since a face may name a vertex that
    // appears further down. face_line keeps the line number for a message that can only be given
    // then.
    std::vector<long long> corners;         // absolute 0-based vertex indices
    std::vector<long> face_line;
    std::vector<int> face_part;
    std::vector<std::size_t> face_start;
    const char *b, *e;
    while (in->next_line(&b, &e)) {
        Tokens tok(b, e);
        const char *kb, *ke;
        if (!tok.next(&kb, &ke) || *kb == '#') continue;
        const long line = in->line();
        const std::string key(kb, ke);
        if (key == "v") {
            double v[3];
            for (int k = 0; k < 3; ++k) {
                const char *nb, *ne;
                if (!tok.next(&nb, &ne) || !parse_number(nb, ne, &v[k]))
                    fail(at_line(line) + " must give a vertex as \"v x y z\", but reads " +
                         quote_line(b, e));
            }
            vx.insert(vx.end(), v, v + 3);
        } else if (key == "f" || key == "fo") {
            face_start.push_back(corners.size());
            face_line.push_back(line);
            face_part.push_back(parts.get());
            // The vertices seen up to this line, which is what negative numbers count back from.
            // The total at the end of the file would give a different vertex.
            const long long nvert = (long long)(vx.size() / 3);
            const char *nb, *ne;
            while (tok.next(&nb, &ne)) {
                const char* slash = static_cast<const char*>(std::memchr(nb, '/', ne - nb));
                // Only the part before the first slash matters: "7/2/3" gives 7. Zero is refused
                // because OBJ numbers its vertices from 1.
                long long idx = 0;
                if (!parse_int(nb, slash != nullptr ? slash : ne, &idx) || idx == 0)
                    fail(at_line(line) + " must list vertex numbers (v, v/vt, v//vn or v/vt/vn), "
                         "but reads " + quote_line(b, e));
                // Negative numbers count back from the latest vertex.
                const long long abs = idx > 0 ? idx - 1 : nvert + idx;
                if (abs < 0)
                    fail(at_line(line) + " refers to vertex " + std::to_string(idx) + " but only " +
                         std::to_string(nvert) + " vertices come before it");
                corners.push_back(abs);
            }
            if (corners.size() - face_start.back() < 3)
                fail(at_line(line) + " gives a face of fewer than three vertices: " +
                     quote_line(b, e));
        } else if (key == "g" || key == "o") {
            std::string name = tok.rest();
            // A g or o line without a name selects "default", which is a different part from the
            // empty name given to faces that come before any such line.
            parts.select(name.empty() ? "default" : name);
        }
        // vn, vt, vp, usemtl, mtllib, s, l, p and the rest do not change the
        // surface's triangles.
    }
    const long long nvert = (long long)(vx.size() / 3);
    const double zero[3] = {0, 0, 0};
    // An end mark, so that the corners of face f always run from face_start[f] to face_start[f +
    // 1], for the last face too.
    face_start.push_back(corners.size());
    for (std::size_t f = 0; f + 1 < face_start.size(); ++f) {
        const std::size_t s = face_start[f], n = face_start[f + 1] - s;
        for (std::size_t k = 0; k < n; ++k)
            if (corners[s + k] >= nvert)
                fail(at_line(face_line[f]) + " refers to vertex " +
                     std::to_string(corners[s + k] + 1) + ", but the file has " +
                     std::to_string(nvert) + " vertices");
        // The same fan around the first corner as for STL facets. OBJ faces get the normal 0 0 0,
        // in line with has_normals being false.
        for (std::size_t k = 1; k + 1 < n; ++k)
            add_triangle(t, zero, &vx[3 * corners[s]], &vx[3 * corners[s + k]],
                         &vx[3 * corners[s + k + 1]], face_part[f]);
    }
    if (t->facets() == 0) fail("it is OBJ without a face (\"f\" line)");
}

// --- PLY -----------------------------------------------------------------

enum class PlyType { i8, u8, i16, u16, i32, u32, f32, f64, none };

PlyType ply_type(const std::string& s) {
    if (s == "char" || s == "int8") return PlyType::i8;
    if (s == "uchar" || s == "uint8") return PlyType::u8;
    if (s == "short" || s == "int16") return PlyType::i16;
    if (s == "ushort" || s == "uint16") return PlyType::u16;
    if (s == "int" || s == "int32") return PlyType::i32;
    if (s == "uint" || s == "uint32") return PlyType::u32;
    if (s == "float" || s == "float32") return PlyType::f32;
    if (s == "double" || s == "float64") return PlyType::f64;
    return PlyType::none;
}

int ply_size(PlyType t) {
    switch (t) {
    case PlyType::i8: case PlyType::u8: return 1;
    case PlyType::i16: case PlyType::u16: return 2;
    case PlyType::i32: case PlyType::u32: case PlyType::f32: return 4;
    case PlyType::f64: return 8;
    default: return 0;
    }
}

struct PlyProperty {
    std::string name;
    PlyType type = PlyType::none;
    bool list = false;
    PlyType count_type = PlyType::none;
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> props;
};

double ply_decode(const unsigned char* p, PlyType t, bool big) {
    unsigned char b[8];
    const int n = ply_size(t);
    // Puts the bytes in b with the least significant first: the big-endian pair 01 02 becomes 02
    // 01, which is 258. The copies below then read b in the machine's own order, which must be
    // little-endian too.
    for (int i = 0; i < n; ++i) b[i] = big ? p[n - 1 - i] : p[i];
    switch (t) {
    case PlyType::i8: return (double)(std::int8_t)b[0];
    case PlyType::u8: return (double)b[0];
    case PlyType::i16: { std::int16_t v; std::memcpy(&v, b, 2); return v; }
    case PlyType::u16: { std::uint16_t v; std::memcpy(&v, b, 2); return v; }
    case PlyType::i32: { std::int32_t v; std::memcpy(&v, b, 4); return v; }
    case PlyType::u32: { std::uint32_t v; std::memcpy(&v, b, 4); return v; }
    case PlyType::f32: { float v; std::memcpy(&v, b, 4); return v; }
    case PlyType::f64: { double v; std::memcpy(&v, b, 8); return v; }
    default: return 0;
    }
}

void read_ply(Reader* in, MeshTable* t) {
    t->format = "ply";
    t->has_normals = false;
    const char *b, *e;
    std::vector<PlyElement> elems;
    int encoding = -1;  // 0 ascii, 1 little endian, 2 big endian
    bool header_done = false;
    while (in->next_line(&b, &e)) {
        Tokens tok(b, e);
        const char *kb, *ke;
        if (!tok.next(&kb, &ke)) continue;
        const long line = in->line();
        const std::string key(kb, ke);
        std::vector<std::string> w;
        const char *nb, *ne;
        while (tok.next(&nb, &ne)) w.emplace_back(nb, ne);
        // Always throws, so the code after each use may rely on the condition it tested, such as w
        // having enough words.
        const auto bad = [&]() {
            fail("its PLY header has a line it cannot read, " + at_line(line) + ": " +
                 quote_line(b, e));
        };
        if (key == "ply" || key == "comment" || key == "obj_info") continue;
        if (key == "format") {
            if (w.empty()) bad();
            if (w[0] == "ascii") encoding = 0;
            else if (w[0] == "binary_little_endian") encoding = 1;
            else if (w[0] == "binary_big_endian") encoding = 2;
            else bad();
            t->encoding = w[0];
        } else if (key == "element") {
            if (w.size() != 2) bad();
            PlyElement el;
            el.name = w[0];
            long long c = 0;
            if (!parse_int(w[1].data(), w[1].data() + w[1].size(), &c) || c < 0) bad();
            el.count = (std::uint64_t)c;
            elems.push_back(el);
        } else if (key == "property") {
            // A property belongs to the element line most recently read, so one that comes before
            // any element has no owner and is refused. The order of the properties matters, as it
            // is their order in the data.
            if (elems.empty() || w.size() < 2) bad();
            PlyProperty p;
            if (w[0] == "list") {
                if (w.size() != 4) bad();
                p.list = true;
                p.count_type = ply_type(w[1]);
                p.type = ply_type(w[2]);
                p.name = w[3];
                if (p.count_type == PlyType::none || p.type == PlyType::none) bad();
            } else {
                if (w.size() != 2) bad();
                p.type = ply_type(w[0]);
                p.name = w[1];
                if (p.type == PlyType::none) bad();
            }
            elems.back().props.push_back(p);
        } else if (key == "end_header") {
            header_done = true;
            // Stops with the Reader exactly behind the line feed of end_header, where the data of
            // a binary file begins. Reading even one line more would swallow part of it.
            break;
        } else {
            bad();
        }
    }
    if (!header_done) fail("its PLY header has no end_header line");
    if (encoding < 0) fail("its PLY header has no format line");
    const bool big = encoding == 2;

    std::vector<double> vx;
    std::uint64_t nvert = 0;
    Parts parts(t);
    const int part = parts.get();
    const double zero[3] = {0, 0, 0};
    std::vector<long long> face;
    bool saw_vertex = false, saw_face = false;
    // The data holds nothing but values in the header's order, so elements and properties that are
    // of no use here must still be read, or everything after them would be taken from the wrong
    // place.
    for (const PlyElement& el : elems) {
        const bool is_vertex = el.name == "vertex";
        const bool is_face = el.name == "face";
        // Positions of the needed properties within the element, wherever they stand among the
        // others. -1 means absent and matches no k in the loops below.
        int ix = -1, iy = -1, iz = -1, iface = -1;
        for (int k = 0; k < (int)el.props.size(); ++k) {
            const std::string& n = el.props[k].name;
            if (is_vertex && n == "x") ix = k;
            if (is_vertex && n == "y") iy = k;
            if (is_vertex && n == "z") iz = k;
            if (is_face && el.props[k].list && (n == "vertex_indices" || n == "vertex_index"))
                iface = k;
        }
        if (is_vertex) {
            if (ix < 0 || iy < 0 || iz < 0) fail("its PLY vertices lack an x, y or z property");
            saw_vertex = true;
            nvert = el.count;
            // The count comes from the header and may be far larger than the data, so the
            // reservation is capped. The real size follows from the rows that are read.
            vx.reserve((std::size_t)std::min<std::uint64_t>(el.count, 1u << 26) * 3);
        }
        if (is_face) {
            if (iface < 0) fail("its PLY faces have no vertex_indices list");
            saw_face = true;
        }
        for (std::uint64_t r = 0; r < el.count; ++r) {
            double v[3] = {0, 0, 0};
            face.clear();
            if (encoding == 0) {
                if (!in->next_line(&b, &e))
                    fail("the file ends in its PLY " + el.name + " element " + std::to_string(r + 1) +
                         " of " + std::to_string(el.count));
                const long line = in->line();
                Tokens tok(b, e);
                const char *nb, *ne;
                const auto number = [&]() {
                    double x;
                    if (!tok.next(&nb, &ne) || !parse_number(nb, ne, &x))
                        fail(at_line(line) + " must give the " + el.name +
                             "'s properties as numbers, but reads " + quote_line(b, e));
                    return x;
                };
                for (int k = 0; k < (int)el.props.size(); ++k) {
                    const PlyProperty& p = el.props[k];
                    if (p.list) {
                        const double c = number();
                        // Written as a negation so that NaN, for which both comparisons are false,
                        // is refused too. The range is tested before the cast, and the second test
                        // turns away lengths such as 2.5.
                        if (!(c >= 0 && c <= 1e6) || c != (double)(long long)c)
                            fail(at_line(line) + " gives a list length that is no count: " +
                                 quote_line(b, e));
                        for (long long q = 0; q < (long long)c; ++q) {
                            const double x = number();
                            if (k == iface) face.push_back((long long)x);
                        }
                    } else {
                        const double x = number();
                        if (k == ix) v[0] = x;
                        if (k == iy) v[1] = x;
                        if (k == iz) v[2] = x;
                    }
                }
            } else {
                for (int k = 0; k < (int)el.props.size(); ++k) {
                    const PlyProperty& p = el.props[k];
                    unsigned char raw[8];
                    const auto value = [&](PlyType ty) {
                        // The largest type takes 8 bytes, so raw always has room.
                        if (!in->read_exact(reinterpret_cast<char*>(raw), (std::size_t)ply_size(ty)))
                            fail("the file ends in its PLY " + el.name + " element " +
                                 std::to_string(r + 1) + " of " + std::to_string(el.count));
                        return ply_decode(raw, ty, big);
                    };
                    if (p.list) {
                        const double c = value(p.count_type);
                        if (!(c >= 0 && c <= 1e6))
                            fail("its PLY " + el.name + " element " + std::to_string(r + 1) +
                                 " gives a list length of " + std::to_string(c));
                        for (long long q = 0; q < (long long)c; ++q) {
                            const double x = value(p.type);
                            if (k == iface) face.push_back((long long)x);
                        }
                    } else {
                        const double x = value(p.type);
                        if (k == ix) v[0] = x;
                        if (k == iy) v[1] = x;
                        if (k == iz) v[2] = x;
                    }
                }
            }
            if (is_vertex) vx.insert(vx.end(), v, v + 3);
            if (is_face) {
                if (face.size() < 3)
                    fail("its PLY face " + std::to_string(r + 1) + " has fewer than three vertices");
                // Checked before vx is indexed. nvert is still 0 while no vertex element has been
                // read, so a face that comes first fails here.
                for (long long idx : face)
                    if (idx < 0 || (std::uint64_t)idx >= nvert)
                        fail("its PLY face " + std::to_string(r + 1) + " refers to vertex " +
                             std::to_string(idx) + ", but the file has " +
                             std::to_string(nvert) + " vertices (numbered from 0)");
                if (vx.size() / 3 < nvert)
                    fail("its PLY faces come before the vertices they refer to");
                for (std::size_t k = 1; k + 1 < face.size(); ++k)
                    add_triangle(t, zero, &vx[3 * face[0]], &vx[3 * face[k]], &vx[3 * face[k + 1]],
                                 part);
            }
        }
    }
    if (!saw_vertex || !saw_face) fail("it is PLY without vertex and face elements");
}

// --- detection -----------------------------------------------------------

bool starts_with_word(const char* p, std::size_t n, const char* word) {
    // Leading white space is allowed; the word must end at white space or
    // at the end.
    std::size_t i = 0;
    while (i < n && (is_space(p[i]) || p[i] == '\n')) ++i;
    // The word must end where it stands, so "solidify" is not taken for "solid". The line feed is
    // tested apart because is_space does not count it as white space.
    const std::size_t w = std::strlen(word);
    if (n - i < w) return false;
    for (std::size_t k = 0; k < w; ++k) {
        char c = p[i + k];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != word[k]) return false;
    }
    return n - i == w || is_space(p[i + w]) || p[i + w] == '\n';
}

// Text as mesh writers leave it: no control byte but tab, line feed,
// vertical tab, form feed and carriage return.
bool looks_like_text(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = (unsigned char)p[i];
        // Bytes from 128 up pass, so names in UTF-8 do not turn a text file into a binary one. A
        // binary STL whose header begins with "solid" is still told apart if a control byte, such
        // as a zero, is among the bytes looked at.
        if (c < 9 || (c > 13 && c < 32) || c == 127) return false;
    }
    return true;
}

// OBJ: the first keyword of a line that is not a comment is one OBJ uses.
bool looks_like_obj(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && p[j] != '\n') ++j;
        Tokens tok(p + i, p + j);
        const char *kb, *ke;
        // The first line that is neither blank nor a comment decides. The match is exact in case,
        // as in read_obj; if there are only comments the answer is no.
        if (tok.next(&kb, &ke) && *kb != '#') {
            static const char* const keys[] = {"v", "vn", "vt", "vp", "f", "g", "o", "s",
                                               "usemtl", "mtllib", "l", "p"};
            for (const char* k : keys)
                if ((std::size_t)(ke - kb) == std::strlen(k) && std::memcmp(kb, k, ke - kb) == 0)
                    return true;
            return false;
        }
        i = j + 1;
    }
    return false;
}

MeshTable read_source(Source* src, std::uint64_t size_hint, bool gzip) {
    Reader in(src);
    MeshTable t;
    t.gzip = gzip;
    // Looks at the head without consuming it, so the chosen reader starts at byte 0. n may well
    // exceed 4096, and p is good only until that reader refills the buffer.
    const std::size_t n = in.fill(4096);
    const char* p = in.data();
    if (n == 0) fail("it is empty");
    // The source has already been decompressed by now, so the two gzip marker bytes can only
    // belong to a further layer.
    if (n >= 2 && (unsigned char)p[0] == 0x1f && (unsigned char)p[1] == 0x8b)
        fail("it is gzip-compressed twice, or a gzip stream inside another container");
    const bool text = looks_like_text(p, n);
    // PLY is tested before the text cases because its data may be binary, which looks_like_text
    // would refuse. The line end after "ply" is needed to tell the mark from a longer word.
    if (n >= 4 && std::memcmp(p, "ply", 3) == 0 && (p[3] == '\n' || p[3] == '\r')) {
        read_ply(&in, &t);
    } else if (text && (starts_with_word(p, n, "solid") || starts_with_word(p, n, "facet"))) {
        read_ascii_stl(&in, &t, size_hint);
    } else if (text && looks_like_obj(p, n)) {
        // Text that fits no format is an error, and only data that is not text goes on to binary
        // STL. That format has no mark of its own here, so it comes last.
        read_obj(&in, &t);
    } else if (!text) {
        read_binary_stl(&in, &t, size_hint);
    } else {
        fail("it is text but neither ASCII STL (which begins with \"solid\"), OBJ nor PLY: "
             "it begins " + quote_line(p, std::find(p, p + n, '\n')));
    }
    return t;
}

}  // namespace

MeshTable read_mesh_table(const char* path) {
    const int fd = open_mesh_descriptor(path);
    if (fd < 0) fail("it does not exist or cannot be opened");
    std::uint64_t size = 0;
#if defined(__unix__) || defined(__APPLE__)
    struct stat before;
    // Asked of the open descriptor and not of the path, so it describes the very file being read
    // even if the path is replaced meanwhile. For a gzip file it is the compressed size, hence
    // only a hint.
    if (fstat(fd, &before) == 0) size = (std::uint64_t)before.st_size;
#endif
    GzSource src(fd);
    MeshTable t = read_source(&src, size, false);
    t.gzip = src.compressed();
#if defined(__unix__) || defined(__APPLE__)
    struct stat after;
    // src is still alive here, so the descriptor is still open. A change of size or modification
    // time since the start means that the table may mix two states of the file; Linux also
    // compares the nanoseconds, to notice a change within one second.
    if (fstat(fd, &after) == 0 &&
        (after.st_size != before.st_size || after.st_mtime != before.st_mtime
#if defined(__linux__)
         || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec
#endif
         ))
        fail("it changed while it was being read (is it still being written?); read it again "
             "once it is complete");
#endif
    return t;
}

MeshTable parse_mesh_bytes(const std::string& bytes) {
    if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b) {
        // Decompressed in memory, for the tests and the fuzzer.
        z_stream zs;
        // Zeroed allocator fields make zlib use its own allocation functions.
        std::memset(&zs, 0, sizeof zs);
        // 15 is the largest window, and adding 32 makes zlib recognise the header by itself.
        if (inflateInit2(&zs, 15 + 32) != Z_OK) fail("it cannot be decompressed");
        std::string out;
        std::vector<char> chunk(1 << 16);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        zs.avail_in = (uInt)bytes.size();
        int rc;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
            zs.avail_out = (uInt)chunk.size();
            rc = inflate(&zs, Z_NO_FLUSH);
            // Only the part of the chunk that was filled is kept, which may be less than the whole
            // on any round.
            out.append(chunk.data(), chunk.size() - zs.avail_out);
        } while (rc == Z_OK);
        // Comes before the result is tested, so zlib's memory is given back for a damaged stream
        // as well. Input that runs out early ends the loop with a code other than Z_STREAM_END and
        // is refused below.
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) fail("it is a gzip stream cut short or damaged");
        MemSource src(&out);
        MeshTable t = read_source(&src, out.size(), true);
        t.gzip = true;
        return t;
    }
    MemSource src(&bytes);
    return read_source(&src, bytes.size(), false);
}
