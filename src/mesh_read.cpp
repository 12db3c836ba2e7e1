// The ASCII STL reader: the facet count from the file's line feeds, and the
// facet table read field by field with atof's rounding.
#include "mesh.h"

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fatal.h"
#include "mesh_io.h"

namespace {

// One read of a line, as the reader counts lines: at most 1023 characters up
// to and including the line feed, so an overlong line comes in several pieces
// and every piece counts as a line of its own.
const int kLineBuffer = 1024;

[[noreturn]] void throw_short_line(const char* path, long line) {
    throw ZarnFatal(std::string("Mesh file ") + path + " is malformed: line " +
                    std::to_string(line) + " has fewer fields than a facet line needs\n");
}

[[noreturn]] void throw_early_end(const char* path, long line) {
    throw ZarnFatal(std::string("Mesh file ") + path + " is malformed: it ends at line " +
                    std::to_string(line) + ", inside a facet\n");
}

#ifdef __SIZEOF_INT128__
typedef unsigned __int128 u128;

// 5^0 .. 5^27, each below 2^63.
constexpr std::uint64_t kPow5[28] = {
    1ull, 5ull, 25ull, 125ull, 625ull, 3125ull, 15625ull, 78125ull, 390625ull, 1953125ull,
    9765625ull, 48828125ull, 244140625ull, 1220703125ull, 6103515625ull, 30517578125ull,
    152587890625ull, 762939453125ull, 3814697265625ull, 19073486328125ull, 95367431640625ull,
    476837158203125ull, 2384185791015625ull, 11920928955078125ull, 59604644775390625ull,
    298023223876953125ull, 1490116119384765625ull, 7450580596923828125ull};

int bit_length(u128 x) {
    const std::uint64_t hi = (std::uint64_t)(x >> 64);
    if (hi != 0) return 128 - __builtin_clzll(hi);
    const std::uint64_t lo = (std::uint64_t)x;
    return lo != 0 ? 64 - __builtin_clzll(lo) : 0;
}

// The double m * 2^exp2 for 2^52 <= m <= 2^53 in the normal range, built
// from its fields (exact: the significand fits and nothing is rounded).
double make_double(std::uint64_t m, int exp2) {
    if (m == (std::uint64_t(1) << 53)) {
        m >>= 1;
        ++exp2;
    }
    const std::uint64_t bits =
        ((std::uint64_t)(exp2 + 52 + 1023) << 52) | (m & ((std::uint64_t(1) << 52) - 1));
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// x * 2^exp2 rounded to 53 bits, ties to even; `sticky` marks a non-zero
// remainder below x's last bit. x >= 1, and the result lies in the normal
// range.
double round_scaled(u128 x, bool sticky, int exp2) {
    int len = bit_length(x);
    if (len <= 53) {
        // Widened to 64 bits or more: the same value, with room below the
        // rounding bit for a remainder (callers pass one only with 65 bits
        // or more, so this is for completeness).
        x <<= 64;
        exp2 -= 64;
        len += 64;
    }
    const int sh = len - 53;
    std::uint64_t m = (std::uint64_t)(x >> sh);
    const u128 rest = x & (((u128)1 << sh) - 1);
    const u128 half = (u128)1 << (sh - 1);
    if (rest > half || (rest == half && (sticky || (m & 1)))) ++m;
    return make_double(m, exp2 + sh);
}
#endif

// Digit runs eight bytes at a time (on little-endian machines, where the
// first character of a loaded word is its lowest byte; elsewhere one byte at
// a time); both helpers give what the
// byte-by-byte loops give (the first non-digit; w*10 + digit per digit).
constexpr std::uint64_t kOnes8 = 0x0101010101010101ull;

// The first character at or after p (not past e) that is not a digit. For a
// word x, a byte b is a digit (0x30 .. 0x39) exactly when its high nibble is
// 3 and so is that of b + 6. The sum x + 0x06..06 can carry out of a byte
// only from a byte of 0xfa or more, which is no digit (its high nibble is
// 0xf) and only disturbs the bytes after it; so the lowest byte flagged is
// exactly the first non-digit. A byte of v is non-zero where a byte differs
// from the digit pattern; ((v & 0x7f) + 0x7f) | v sets its top bit exactly
// then, with no carry between bytes (the sum stays below 0x100).
inline const char* skip_digits(const char* p, const char* e) {
    const std::uint64_t hi_nibble = 0xf0 * kOnes8, digit_nibble = 0x30 * kOnes8;
    const std::uint64_t low7 = 0x7f * kOnes8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (e - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        const std::uint64_t v = ((x & hi_nibble) ^ digit_nibble) |
                                (((x + 0x06 * kOnes8) & hi_nibble) ^ digit_nibble);
        const std::uint64_t flagged = (((v & low7) + low7) | v) & (0x80 * kOnes8);
        if (flagged != 0) return p + (__builtin_ctzll(flagged) >> 3);
        p += 8;
    }
#else
    (void)hi_nibble, (void)digit_nibble, (void)low7;
#endif
    while (p < e && (unsigned)(*p - '0') < 10u) ++p;
    return p;
}

// w*10^(end - d) + the number that the digits [d, end) spell, in integers;
// the caller keeps the result below 2^64. Eight digits d0 .. d7 (d0 first,
// lowest byte) less '0' each are at most 9 per byte; x*10 + (x >> 8) holds
// 10*d0 + d1 (<= 99) in the low byte of each 16-bit lane, x*100 + (x >> 16)
// then 100 of those pairs plus the next (<= 9999) in each 32-bit lane, and
// x*10000 + (x >> 32) the eight-digit number (< 10^8 < 2^32) in the low 32
// bits. No product or sum spills into the part of the next lane that is
// kept, so the masks leave exactly those values: the same integer as eight
// steps of w*10 + digit, since w*10^8 + that number is that integer.
inline std::uint64_t add_digits(std::uint64_t w, const char* d, const char* end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (end - d >= 8) {
        std::uint64_t x;
        std::memcpy(&x, d, 8);
        x -= 0x30 * kOnes8;
        x = (x * 10 + (x >> 8)) & 0x00ff00ff00ff00ffull;
        x = (x * 100 + (x >> 16)) & 0x0000ffff0000ffffull;
        x = (x * 10000 + (x >> 32)) & 0xffffffffull;
        w = w * 100000000ull + x;
        d += 8;
    }
#endif
    for (; d < end; ++d) w = w * 10 + (std::uint64_t)(*d - '0');
    return w;
}

// Reads a plain decimal number, [+-] digits [. digits] [e|E [+-] digits]
// with at least one digit before the exponent, from p on (not past e), and
// converts it exactly as a correctly rounded conversion does (see
// DecimalReader). Returns the first character after the number, or nullptr
// when the number has another form or cannot be converted here.
const char* scan_decimal(const char* p, const char* e, double* out) {
#ifdef __SIZEOF_INT128__
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* int_begin = p;
    p = skip_digits(p, e);
    const char* int_end = p;
    const char* frac_begin = p;
    const char* frac_end = p;
    if (p < e && *p == '.') {
        frac_begin = ++p;
        p = skip_digits(p, e);
        frac_end = p;
    }
    if (int_begin == int_end && frac_begin == frac_end) return nullptr;
    int exp10 = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < e && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
        if (!(p < e && (unsigned)(*p - '0') < 10u)) return nullptr;
        for (; p < e && (unsigned)(*p - '0') < 10u; ++p) {
            if (exp10 > 9999) return nullptr;
            exp10 = exp10 * 10 + (*p - '0');
        }
        if (exp_negative) exp10 = -exp10;
    }
    // Leading zeros carry no digit of w; at most 19 digits remain, so that
    // w < 10^19 < 2^64.
    const char* d = int_begin;
    while (d < int_end && *d == '0') ++d;
    if (d == int_end) {
        d = frac_begin;
        while (d < frac_end && *d == '0') ++d;
    }
    const long digits = d < int_end ? (int_end - d) + (frac_end - frac_begin) : frac_end - d;
    if (digits > 19) return nullptr;
    std::uint64_t w = 0;
    if (d < int_end) w = add_digits(w, d, int_end);
    w = add_digits(w, d > frac_begin ? d : frac_begin, frac_end);
    if (w == 0) {
        *out = negative ? -0.0 : 0.0;
        return p;
    }
    const int q = (int)(frac_end - frac_begin) - exp10;  // value = w * 10^-q
    if (q > 27 || q < -27) return nullptr;
    double v;
    if (q >= 0) {
        const std::uint64_t five = kPow5[q];
        const int s = 64 + __builtin_clzll(w);
        const u128 n = (u128)w << s;
        const u128 quot = n / five;
        const bool rem = n - quot * five != 0;
        v = round_scaled(quot, rem, -(s + q));
    } else {
        v = round_scaled((u128)w * kPow5[-q], false, -q);
    }
    *out = negative ? -v : v;
    return p;
#else
    (void)p;
    (void)e;
    (void)out;
    return nullptr;
#endif
}

// Number of line feeds in buf[0 .. n), eight bytes at a time. For a byte b
// of x ^ 0x0a..0a (zero exactly where the byte is a line feed),
// ((b & 0x7f) + 0x7f) | b has its top bit set exactly when b != 0: the sum
// stays below 0x100, so no carry reaches the next byte. The top bits of the
// complement, one per line feed, are added up per byte lane for at most 255
// words at a time (a lane holds up to 255) and then summed across the lanes.
long long count_line_feeds(const char* buf, std::size_t n) {
    const std::uint64_t ones = 0x0101010101010101ull, low7 = 0x7f7f7f7f7f7f7f7full;
    const std::uint64_t lf = 0x0a * ones;
    long long feeds = 0;
    std::size_t i = 0;
    while (n - i >= 8) {
        std::uint64_t lanes = 0;
        for (int w = 0; w < 255 && n - i >= 8; ++w, i += 8) {
            std::uint64_t x;
            std::memcpy(&x, buf + i, 8);
            const std::uint64_t y = x ^ lf;
            const std::uint64_t nonzero = ((y & low7) + low7) | y;
            lanes += (~nonzero >> 7) & ones;
        }
        // Byte lanes to 16-bit lanes (each <= 510), then their sum (<= 2040)
        // into the top 16 bits.
        const std::uint64_t even = 0x00ff00ff00ff00ffull;
        const std::uint64_t pairs = (lanes & even) + ((lanes >> 8) & even);
        feeds += (long long)((pairs * 0x0001000100010001ull) >> 48);
    }
    for (; i < n; ++i)
        if (buf[i] == '\n') ++feeds;
    return feeds;
}

// Decimal fields of the mesh file converted to the double that atof gives.
//
// atof (strtod) rounds a decimal to the nearest double, ties to even, in the
// default rounding mode. For a plain decimal of at most 19 significant
// digits, [+-] digits [. digits] [e|E [+-] digits], the value is
// w * 10^-q with an integer w < 10^19 < 2^64; for |q| <= 27 it is computed
// here exactly in integers and rounded once, so the result is that same
// nearest double:
//   q >= 0: w / 10^q = (w * 2^s / 5^q) * 2^-(s + q). With w shifted up to
//           128 bits, the integer quotient Q has at least 65 bits and the
//           remainder R tells whether anything is left below it; Q's top 53
//           bits, rounded with the bits below them and R != 0 as sticky
//           bit, are the correctly rounded significand.
//   q < 0:  w * 10^-q = (w * 5^-q) * 2^-q, an exact product of at most 127
//           bits, rounded to 53 bits in the same way.
// Scaling the rounded 53-bit significand by the power of two is exact: the
// values lie between 10^-27 and 10^46, far inside the normal range. Any
// other field (more digits, a larger exponent, hexadecimal, inf or nan,
// leading white space, a number followed by anything but the field's end,
// CR or LF, which could be read as part of it) is handed to the C locale's
// strtod, as is every field when the rounding mode is not to nearest. The
// host's LC_NUMERIC never changes a value: mesh files write a decimal point,
// and the same digits give the same double under every locale.
class DecimalReader {
public:
    DecimalReader() {
        // The rounding mode is the calling thread's own; the decimal point
        // is '.' whatever the host's locale (see strtod_c_locale).
        exact_ = std::fegetround() == FE_TONEAREST;
    }

    // Converts the field that starts at b (not a space) and ends at the
    // next space or at e; sets *field_end to its end.
    double read_field(const char* b, const char* e, const char** field_end) const {
        double v;
        const char* p = exact_ ? scan_decimal(b, e, &v) : nullptr;
        if (p != nullptr && (p == e || *p == ' ')) {
            *field_end = p;
            return v;
        }
        const char* f = p != nullptr ? p : b;
        while (f < e && *f != ' ') ++f;
        *field_end = f;
        // CR or LF after the number cannot continue it (see decimal_exact).
        if (p != nullptr && (*p == '\r' || *p == '\n')) return v;
        // atof on the field alone: a C string of the field's characters,
        // ended where the field ends, under the C locale's decimal point.
        char tmp[kLineBuffer];
        const std::size_t n = (std::size_t)(f - b);
        std::memcpy(tmp, b, n);
        tmp[n] = '\0';
        return strtod_c_locale(tmp, nullptr);
    }

private:
    bool exact_;
};

// The line pieces of a file as fgets(buf, kLineBuffer, fp) would return
// them, taken from a block buffer instead of one library call per line: up
// to and including the first line feed, at most kLineBuffer - 1 bytes, and
// a last piece without a line feed at the end of the file. Embedded NUL
// bytes stay in the piece (fgets copies them too); the fields of a piece end
// at its first NUL, where the C string that fgets makes would end.
class PieceReader {
public:
    explicit PieceReader(std::FILE* fp) : fp_(fp), buf_(kBlock + kLineBuffer) {}
    // The same pieces of bytes held in memory, as fgets would cut them from
    // a file of those bytes.
    PieceReader(const char* data, std::size_t size)
        : mem_(data), mem_size_(size), buf_(kBlock + kLineBuffer) {}

    // The next piece, or false at the end of the file or on a read error
    // (failed() tells which). fgets gives no piece either when a read fails
    // part way through a line: a piece is returned only when it is complete
    // (a line feed, kLineBuffer - 1 bytes, or the end of the file).
    bool next(const char** piece, std::size_t* len) {
        if (end_ - begin_ < (std::size_t)(kLineBuffer - 1) && !done_) refill();
        const std::size_t avail = std::min(end_ - begin_, (std::size_t)(kLineBuffer - 1));
        if (avail == 0) return false;
        const char* p = buf_.data() + begin_;
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', avail));
        const std::size_t n = lf != nullptr ? (std::size_t)(lf - p) + 1 : avail;
        if (lf == nullptr && n < (std::size_t)(kLineBuffer - 1) && error_) return false;
        *piece = p;
        *len = n;
        begin_ += n;
        return true;
    }
    bool failed() const { return error_; }

private:
    static constexpr std::size_t kBlock = 65536;

    // Moves the unread bytes to the front and reads until the buffer is full
    // or the file ends or fails.
    void refill() {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        while (end_ < buf_.size() && !done_) {
            std::size_t got;
            if (fp_ != nullptr) {
                got = std::fread(buf_.data() + end_, 1, buf_.size() - end_, fp_);
            } else {
                got = std::min(buf_.size() - end_, mem_size_ - mem_pos_);
                std::memcpy(buf_.data() + end_, mem_ + mem_pos_, got);
                mem_pos_ += got;
            }
            end_ += got;
            if (got == 0) {
                done_ = true;
                error_ = fp_ != nullptr && std::ferror(fp_) != 0;
            }
        }
    }

    std::FILE* fp_ = nullptr;
    const char* mem_ = nullptr;
    std::size_t mem_size_ = 0, mem_pos_ = 0;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    bool done_ = false, error_ = false;
};

// Reads the next line piece; at the end of the file a facet group is
// incomplete, since the count promised more lines. `line` is the number of
// the last piece read (the header is line 1).
void read_piece(PieceReader* in, const char** piece, std::size_t* len, const char* path,
                long* line) {
    if (!in->next(piece, len)) {
        // A read error is a file that cannot be read, not a short one.
        if (in->failed()) throw ZarnFatal(ZARN_MSG_NO_MESH);
        throw_early_end(path, *line);
    }
    ++*line;
}

// The fields of a piece: the longest runs of characters other than the
// space, in the piece up to its first NUL (the rest is not read). Tab, CR
// and LF are field characters like any other.
struct FieldScanner {
    const char* p;
    const char* end;

    FieldScanner(const char* piece, std::size_t len) : p(piece) {
        const void* nul = std::memchr(piece, '\0', len);
        end = nul != nullptr ? static_cast<const char*>(nul) : piece + len;
    }
    // The start of the next field, or false when the string has no more.
    bool start(const char** b) {
        while (p < end && *p == ' ') ++p;
        *b = p;
        return p != end;
    }
    // The next field [*b, *e), or false when the string has no more.
    bool next(const char** b, const char** e) {
        while (p < end && *p == ' ') ++p;
        if (p == end) return false;
        *b = p;
        while (p < end && *p != ' ') ++p;
        *e = p;
        return true;
    }
};

// Splits the line at spaces only (tab, CR and LF stay inside the fields) and
// converts fields first .. first+2 (1-based) into out. A line that ends
// before the last of them is rejected rather than read past.
void read_triple(const char* piece, std::size_t len, int first, double* out,
                 const DecimalReader& conv, const char* path, long line) {
    FieldScanner fields(piece, len);
    const char *b, *e;
    for (int n = 1; n < first; ++n)
        if (!fields.next(&b, &e)) throw_short_line(path, line);
    for (int c = 0; c < 3; ++c) {
        if (!fields.start(&b)) throw_short_line(path, line);
        out[c] = conv.read_field(b, fields.end, &fields.p);
    }
}

// The facet table from the pieces of `in` (the reader of a file or of its
// bytes in memory); `path` names the mesh in messages.
void read_facet_pieces(PieceReader* in_, const char* path, int count, Facet* facets) {
    PieceReader& in = *in_;
    const DecimalReader conv;
    const char* piece;
    std::size_t len;
    long line = 0;
    if (in.next(&piece, &len)) ++line;
    else if (in.failed()) throw ZarnFatal(ZARN_MSG_NO_MESH);
    else if (count > 0) throw_early_end(path, line);
    for (int f = 0; f < count; ++f) {
        Facet* t = &facets[f];
        // The layout is taken on trust: keywords are never examined, only the
        // position of a line in its group of seven and of a field in its line.
        // Normal: fields 3 to 5 of the first line; a vertex: fields 2 to 4.
        read_piece(&in, &piece, &len, path, &line);
        read_triple(piece, len, 3, t->normal, conv, path, line);
        read_piece(&in, &piece, &len, path, &line);  // outer loop
        read_piece(&in, &piece, &len, path, &line);
        read_triple(piece, len, 2, t->vertex1, conv, path, line);
        read_piece(&in, &piece, &len, path, &line);
        read_triple(piece, len, 2, t->vertex2, conv, path, line);
        read_piece(&in, &piece, &len, path, &line);
        read_triple(piece, len, 2, t->vertex3, conv, path, line);
        read_piece(&in, &piece, &len, path, &line);  // endloop
        read_piece(&in, &piece, &len, path, &line);  // endfacet
        reader_facet_area(t);
    }
}

}  // namespace

int facet_count_from_line_feeds(long long feeds, const char* path) {
    const long long facets = facets_of_line_feeds(feeds);
    // The count is counted in 64 bits; a file of more than 7 * 2^31 lines
    // would wrap an int to a negative or small count.
    if (facets > INT_MAX)
        throw ZarnFatal(std::string("Mesh file ") + path + " is too large: its " +
                        std::to_string(feeds) + " line feeds make " + std::to_string(facets) +
                        " facets, more than the " + std::to_string(INT_MAX) +
                        " that a facet table can hold\n");
    return (int)facets;
}

bool decimal_exact(const char* begin, const char* end, double* out) {
    const char* after = scan_decimal(begin, end, out);
    // Only the end of the field, CR or LF may follow: none of them can
    // continue a number, so the number read is all that atof reads.
    return after != nullptr && (after == end || *after == '\r' || *after == '\n');
}

extern "C" {

int read_num_lines(const char* path) {
    // Only a regular file is read (a FIFO or a device would never end).
    FileHandle fp(open_mesh_file(path));
    if (!fp) throw ZarnFatal(ZARN_MSG_NO_MESH);
    // One header line, one closing line and seven lines per facet; the
    // count is taken from line feeds alone. The block lives on the heap: a
    // worker thread's stack may be as small as the runtime allows.
    long long feeds = 0;
    std::vector<char> buf(65536);
    size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), fp.get())) > 0)
        feeds += count_line_feeds(buf.data(), got);
    // A path that opens but cannot be read (a directory opens on Linux and
    // fails with EISDIR at the first read) is no mesh file; read as 0 facets
    // it would pass for an empty body with a drag coefficient of 0.
    if (std::ferror(fp.get())) throw ZarnFatal(ZARN_MSG_NO_MESH);
    return facet_count_from_line_feeds(feeds, path);
}

void facet_properties(const char* path, int count, Facet* facets) {
    FileHandle fp(open_mesh_file(path));
    // The file was there for the count; it may have gone since.
    if (!fp) throw ZarnFatal(ZARN_MSG_NO_MESH);
    PieceReader in(fp.get());
    read_facet_pieces(&in, path, count, facets);
}

}  // extern "C"

void reader_facet_area(Facet* t) {
    // Half the length of the edge cross product; b runs from vertex3 to
    // vertex1, so c is (v2 - v1) x (v1 - v3), whose length is the same.
    double a[3], b[3], c[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = t->vertex2[i] - t->vertex1[i];
        b[i] = t->vertex1[i] - t->vertex3[i];
    }
    cross(a, b, c);
    t->area = 0.5 * std::sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]);
}

int count_text_facets(const char* data, std::size_t size, const char* name) {
    return facet_count_from_line_feeds(count_line_feeds(data, size), name);
}

void facet_properties_text(const char* data, std::size_t size, const char* name, int count,
                           Facet* facets) {
    PieceReader in(data, size);
    read_facet_pieces(&in, name, count, facets);
}
