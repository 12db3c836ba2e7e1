// Set-ups kept with a mesh object between calls; see kept_setup.h.
#include "kept_setup.h"

#include <cfenv>
#include <cstring>

#include "mesh_snapshot.h"
#include "thread_pieces.h"

namespace {

template <class V>
std::size_t bytes_of(const V& v) {
    return v.capacity() * sizeof(typename V::value_type);
}

std::size_t scene_bytes(const FlightScene& s) {
    std::size_t b = bytes_of(s.nodes) + bytes_of(s.tests) + bytes_of(s.test_facets) +
                    bytes_of(s.always) + bytes_of(s.always_facets) + bytes_of(s.cell_start) +
                    bytes_of(s.cells) + bytes_of(s.cell_box) + bytes_of(s.exit_start) +
                    bytes_of(s.exit_planes) + bytes_of(s.exit_test) + bytes_of(s.exit_floor) +
                    bytes_of(s.exit_rise) + bytes_of(s.exit_clear) + bytes_of(s.flat_bounds) +
                    bytes_of(s.flat_child) + bytes_of(s.flat_tests);
    for (const auto& a : s.axis_bounds) b += bytes_of(a);
    return b;
}

std::size_t grid_bytes(const CellGrid& g) {
    return bytes_of(g.cells) + bytes_of(g.list_start) + bytes_of(g.list_facets);
}

}  // namespace

int same_facets_directly(const std::vector<Facet>& facets, const double* columns, std::size_t n,
                         int threads, bool areas_known) {
    if (facets.size() != n) return 0;
    // The reader's areas are those of the direct path only where every
    // value is finite and rounding is to nearest (see facets_as_read).
    if (std::fegetround() != FE_TONEAREST) return -1;
    // In the pieces the call would take the table in.
    const int pieces = facet_table_pieces(n, threads);
    // Per piece: 1 equal, 0 different, 2 a value that is not finite.
    std::vector<char> verdict((std::size_t)pieces, 1);
    run_pieces(threads, pieces, [&](int, int k) {
        const std::size_t b = n * (std::size_t)k / (std::size_t)pieces;
        const std::size_t e = n * (std::size_t)(k + 1) / (std::size_t)pieces;
        if (areas_known) {
            // The twelve values' bits alone: a record with a value that is
            // not finite (all exponent bits set) is met as take_facet_record
            // meets it, before its values are compared.
            for (std::size_t f = b; f < e; ++f) {
                const double* record = &facets[f].normal[0];
                std::uint64_t differ = 0, special = 0;
                for (int c = 0; c < 12; ++c) {
                    std::uint64_t v, w;
                    std::memcpy(&v, &columns[(std::size_t)c * n + f], sizeof v);
                    std::memcpy(&w, &record[c], sizeof w);
                    differ |= v ^ w;
                    special |= ((v >> 52) & 0x7ff) == 0x7ff;
                }
                if (special != 0 || differ != 0) {
                    verdict[(std::size_t)k] = special != 0 ? 2 : 0;
                    return;
                }
            }
            return;
        }
        for (std::size_t f = b; f < e; ++f) {
            Facet t{};
            if (!take_facet_record(columns, n, f, &t)) {
                verdict[(std::size_t)k] = 2;
                return;
            }
            reader_facet_area(&t);
            if (std::memcmp(&t, &facets[f], sizeof(Facet)) != 0) {
                verdict[(std::size_t)k] = 0;
                return;
            }
        }
    });
    int same = 1;
    for (const char v : verdict) {
        if (v == 2) return -1;
        if (v == 0) same = 0;
    }
    return same;
}

bool same_facets_as_read(const std::vector<Facet>& facets, const double* columns, std::size_t n,
                         const char* name, int threads) {
    const int direct = same_facets_directly(facets, columns, n, threads);
    if (direct >= 0) return direct == 1;
    // Otherwise the table is taken as a call takes it and compared whole.
    const std::vector<Facet> read = facets_as_read(columns, n, name, threads);
    return read.size() == n &&
           (n == 0 || std::memcmp(read.data(), facets.data(), n * sizeof(Facet)) == 0);
}

bool kept_check_holds(const KeptSetup& k, const void* setup, const double* columns,
                      std::size_t n, double ticket) {
    return ticket > 0.0 && k.checked.ticket == ticket && setup != nullptr &&
           k.checked.setup == setup && k.checked.columns == columns && k.checked.n == n;
}

std::size_t mesh_setup_bytes(const MeshSetup& s) {
    return bytes_of(s.facets) + grid_bytes(s.grid) + bytes_of(s.frames) + scene_bytes(s.scene);
}

std::size_t engine_setup_bytes(const EngineSetup& s) {
    std::size_t b = bytes_of(s.facets) + bytes_of(s.frames) + scene_bytes(s.scene) +
                    grid_bytes(s.grid) + bytes_of(s.all_facets) + bytes_of(s.lift) +
                    bytes_of(s.side) + bytes_of(s.exits.records) + bytes_of(s.exits.more) +
                    bytes_of(s.exits.group_of);
    if (s.exits.state) b += s.exits.group_of.size() / zarn_flight::kExitGroupTests + 1;
    return b;
}

std::size_t hull_surface_bytes(const HullSurface& s) { return bytes_of(s.facets); }

void release_kept_setup(KeptSetup* k) {
    k->library.reset();
    k->library_name.clear();
    k->library_certified = false;
    k->library_rows = 0.0;
    k->engine.reset();
    k->engine_hull.reset();
    k->engine_planned = 0.0;
    k->engine_particles = 0.0;
    k->library_mark = KeptMark();
    k->engine_mark = KeptMark();
    k->checked = KeptCheck();
}
