// The mesh: the facet table and the ASCII STL reader that fills it.
#ifndef ZARN_MESH_H
#define ZARN_MESH_H

#include <cstddef>
#include <cstdio>
#include <memory>

#include "constants.h"
#include "exact_order.h"

// One triangle of the mesh: 13 consecutive doubles. The normal is used as read
// from the file (never normalised or recomputed); area is computed on reading.
typedef struct Facet {
    double normal[3];
    double vertex1[3];
    double vertex2[3];
    double vertex3[3];
    double area;
} Facet;

extern "C" {

// Facet count from the number of line feeds; throws ZarnFatal with
// "Mesh File does not exist\n" if the file cannot be opened.
int read_num_lines(const char* path);

// Reads `count` facets into `facets` (zero-filled by the caller) and computes
// their areas. Throws ZarnFatal naming the file and line for a facet line with
// fewer fields than the reader takes.
void facet_properties(const char* path, int count, Facet* facets);

}  // extern "C"

// Sets t->area as the reader computes it from the vertices: half the length
// of (v2 - v1) x (v1 - v3).
void reader_facet_area(Facet* t);

// read_num_lines and facet_properties on mesh text held in memory: the same
// count and the same facet table as from a file of those bytes; `name`
// names the mesh in messages.
int count_text_facets(const char* data, std::size_t size, const char* name);
void facet_properties_text(const char* data, std::size_t size, const char* name, int count,
                           Facet* facets);

// The double that atof gives for the field [begin, end) of a mesh line
// (rounding to nearest, '.' as the decimal point), if the field is a plain
// decimal that can be converted exactly here (set in *out, true); false for
// every other field, which the reader hands to atof.
bool decimal_exact(const char* begin, const char* end, double* out);

// Facets of a mesh file with `feeds` line feeds: one header line, seven lines
// a facet and one closing line, so (feeds - 2) / 7, and 0 below 9 feeds. Not
// bounded: see facet_count_from_line_feeds.
inline long long facets_of_line_feeds(long long feeds) { return feeds < 9 ? 0 : (feeds - 2) / 7; }

// facets_of_line_feeds as an int. Throws ZarnFatal when the count does not
// fit an int.
int facet_count_from_line_feeds(long long feeds, const char* path);

// Closes a mesh file on every way out of a reader, a throw included.
struct FileCloser {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};
typedef std::unique_ptr<std::FILE, FileCloser> FileHandle;

#endif
