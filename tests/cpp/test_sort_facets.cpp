// Facet-to-cell lists: the fast assignment against a literal cell-by-cell
// oracle, and the cases whose lists follow from the geometry by hand.
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fatal.h"
#include "test_meshes.h"

namespace {

using test_meshes::make_facet;
using test_meshes::Vec3;

typedef std::vector<std::vector<int>> Lists;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool holds(const GridCell& c, const double* p) {
    return c.x_lo < p[0] && p[0] <= c.x_hi && c.y_lo < p[1] && p[1] <= c.y_hi &&
           c.z_lo < p[2] && p[2] <= c.z_hi;
}

// The assignment as plainly as it can be written: every vertex against
// every cell in array order, then 99 samples per edge searched through the
// index box, with a linear scan for duplicates. The index box is taken over
// the vertices that lie in a cell, the choice that keeps it in the grid.
Lists oracle(const std::vector<Facet>& facets, const CellGrid& grid) {
    const int nx = grid.dims.nx, ny = grid.dims.ny, nz = grid.dims.nz;
    const int nf = (int)facets.size();
    Lists lists(grid.cells.size());
    std::vector<int> vc(9 * nf, -1);
    auto append = [&](int c, int f) {
        lists[c].push_back(f);
        if ((int)lists[c].size() >= MAXFACETS) throw ZarnFatal(ZARN_MSG_MAXFACETS);
    };
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const int c = (i * ny + j) * nz + k;
                for (int f = 0; f < nf; ++f) {
                    const double* v[3] = {facets[f].vertex1, facets[f].vertex2,
                                          facets[f].vertex3};
                    for (int n = 0; n < 3; ++n)
                        if (holds(grid.cells[c], v[n])) {
                            append(c, f);
                            vc[9 * f + 3 * n] = i, vc[9 * f + 3 * n + 1] = j,
                                         vc[9 * f + 3 * n + 2] = k;
                        }
                }
            }
    for (int f = 0; f < nf; ++f) {
        const int* ijk = &vc[9 * f];
        bool chosen = false;
        for (int e = 0; e < 3 && !chosen; ++e) {
            int axes = 0;
            for (int a = 0; a < 3; ++a)
                if (std::abs(ijk[3 * e + a] - ijk[3 * ((e + 1) % 3) + a]) >= 1) ++axes;
            chosen = axes >= 2;
        }
        if (!chosen) continue;
        int lo[3] = {1 << 30, 1 << 30, 1 << 30}, hi[3] = {-1, -1, -1};
        for (int n = 0; n < 3; ++n) {
            if (ijk[3 * n] < 0) continue;
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], ijk[3 * n + a]);
                hi[a] = std::max(hi[a], ijk[3 * n + a]);
            }
        }
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int e = 0; e < 3; ++e) {
            const double* from = v[e];
            const double* to = v[(e + 1) % 3];
            double vec[3];
            for (int a = 0; a < 3; ++a) vec[a] = to[a] - from[a];
            for (int s = 1; s <= 99; ++s) {
                double p[3];
                for (int a = 0; a < 3; ++a) p[a] = ((double)s / 100.0) * vec[a] + from[a];
                bool found = false;
                for (int i = lo[0]; i <= hi[0] && !found; ++i)
                    for (int j = lo[1]; j <= hi[1] && !found; ++j)
                        for (int k = lo[2]; k <= hi[2] && !found; ++k) {
                            const int c = (i * ny + j) * nz + k;
                            if (!holds(grid.cells[c], p)) continue;
                            found = true;
                            bool listed = false;
                            for (int g : lists[c]) listed = listed || g == f;
                            if (!listed) append(c, f);
                        }
            }
        }
    }
    return lists;
}

Lists lists_of(const CellGrid& grid) {
    Lists out(grid.ncells());
    for (int c = 0; c < grid.ncells(); ++c) out[c].assign(grid.list_begin(c), grid.list_end(c));
    return out;
}

// A grid over a hand-chosen box, so that its bounds are known numbers.
CellGrid grid_over(int nx, int ny, int nz, double x0, double y0, double z0, double x1, double y1,
                   double z1) {
    const GridDims d = {nx, ny, nz};
    CellGrid grid;
    create_grid(&grid, &d, x0, y0, z0, x1, y1, z1);
    return grid;
}

// The grid a sample builds for the mesh.
CellGrid grid_for(const std::vector<Facet>& f) {
    double lo[3], hi[3];
    domain_boundary(&lo[0], &lo[1], &lo[2], &hi[0], &hi[1], &hi[2], (int)f.size(), f.data());
    GridDims d;
    max_facet_dimension(f.data(), (int)f.size(), &d, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
    CellGrid grid;
    create_grid(&grid, &d, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
    return grid;
}

void sort(const std::vector<Facet>& f, CellGrid* grid) {
    sort_facets(f.data(), grid, (int)f.size(), &grid->dims);
}

size_t total(const Lists& l) {
    size_t n = 0;
    for (const std::vector<int>& c : l) n += c.size();
    return n;
}

// Sorts and compares with the oracle cell by cell; returns the lists.
Lists expect_oracle_lists(const std::vector<Facet>& f, CellGrid* grid, const char* name) {
    const Lists want = oracle(f, *grid);
    sort(f, grid);
    const Lists got = lists_of(*grid);
    EXPECT_EQ((int)grid->list_start.size(), grid->ncells() + 1) << name;
    for (size_t c = 0; c < want.size(); ++c) EXPECT_EQ(got[c], want[c]) << name << ", cell " << c;
    return got;
}

int cell(const CellGrid& g, int i, int j, int k) { return (i * g.dims.ny + j) * g.dims.nz + k; }

// 4 x 4 x 4 cells of side 1 on [0, 4]^3: every bound is an integer.
CellGrid integer_grid() { return grid_over(4, 4, 4, 0, 0, 0, 4, 4, 4); }

// ---------------------------------------------------- against the oracle

TEST(SortFacets, ExampleMeshesMatchTheCellByCellScan) {
    using namespace test_meshes;
    const struct {
        const char* name;
        std::vector<Facet> mesh;
    } cases[] = {
        {"cube", cube()},
        {"box", box(-2.0, 0.25, -0.1, 3.0, 0.5, 7.0)},
        {"icosphere 2", icosphere(2)},
        {"icosphere 3", icosphere(3, 2.5, 1.0, -2.0, 0.5)},
        {"satellite", satellite()},
        {"small shifted satellite", transformed(satellite(), 0.3, 5, 6, 7)},
        {"large satellite", transformed(satellite(), 1000.0, -2500.0, 125.0, 0.0)},
        {"shifted icosphere 3", transformed(icosphere(3), 0.01, 1e3, -1e3, 0.1)},
    };
    for (const auto& c : cases) {
        CellGrid grid = grid_for(c.mesh);
        const Lists got = expect_oracle_lists(c.mesh, &grid, c.name);
        // Stage 1 lists every vertex once.
        EXPECT_GE(total(got), 3 * c.mesh.size()) << c.name;
    }
}

TEST(SortFacets, EdgeSamplesReachCellsWithoutVertices) {
    // On the finer meshes stage 2 adds entries: the comparison above covers
    // the edge sampling, not only the vertex pass.
    const std::vector<Facet> mesh = test_meshes::icosphere(3, 2.5, 1.0, -2.0, 0.5);
    CellGrid grid = grid_for(mesh);
    sort(mesh, &grid);
    EXPECT_GT(grid.list_facets.size(), 3 * mesh.size());
}

TEST(SortFacets, PointsOnRoundBoundsMatchTheOracle) {
    // Vertices on the integer bounds of the grid and edges whose samples
    // s / 100 * vector + start land exactly on them (steps of 0.25 and 0.5).
    const std::vector<Facet> f = {
        make_facet({0, 0, 1}, {0.5, 0.5, 0.5}, {2.5, 2.5, 0.5}, {0.5, 2.5, 2.5}),
        make_facet({0, 0, 1}, {1, 1, 1}, {2, 1, 1}, {2, 2, 2}),
        make_facet({0, 0, 1}, {1, 2, 3}, {3, 1, 2}, {2, 3, 1}),
        make_facet({0, 0, 1}, {0, 0, 0}, {4, 4, 4}, {4, 0, 2}),
        make_facet({0, 0, 1}, {1.5, 0.5, 3.5}, {3.5, 2.5, 3.5}, {1.5, 2.5, 1.5}),
        make_facet({0, 0, 1}, {3, 3, 3}, {1, 3, 1}, {3, 1, 1}),
    };
    CellGrid grid = integer_grid();
    expect_oracle_lists(f, &grid, "integer bounds");
}

TEST(SortFacets, RandomPointsOnAndNextToStoredBoundsMatchTheOracle) {
    // Bounds that are not round numbers (steps of 1.2 / 7 and so on), with
    // coordinates drawn from the stored bounds themselves, their neighbouring
    // doubles, the box's faces, points outside the box and cell centres.
    CellGrid grid = grid_over(7, 5, 3, -0.1, -0.3, 0.2, 1.1, 0.9, 0.45);
    std::vector<double> values[3];
    for (int a = 0; a < 3; ++a) {
        const int n = a == 0 ? 7 : a == 1 ? 5 : 3;
        for (int m = 0; m < n; ++m) {
            const int c = a == 0 ? cell(grid, m, 0, 0) : a == 1 ? cell(grid, 0, m, 0)
                                                                : cell(grid, 0, 0, m);
            const GridCell& g = grid.cells[c];
            const double lo = a == 0 ? g.x_lo : a == 1 ? g.y_lo : g.z_lo;
            const double hi = a == 0 ? g.x_hi : a == 1 ? g.y_hi : g.z_hi;
            values[a].insert(values[a].end(),
                             {lo, hi, std::nextafter(lo, -1e9), std::nextafter(lo, 1e9),
                              std::nextafter(hi, 1e9), 0.5 * (lo + hi)});
        }
        values[a].push_back(-5.0);
        values[a].push_back(5.0);
    }
    std::mt19937 gen(20240611u);
    std::vector<Facet> f;
    for (int n = 0; n < 600; ++n) {
        double v[3][3];
        for (int p = 0; p < 3; ++p)
            for (int a = 0; a < 3; ++a) v[p][a] = values[a][gen() % values[a].size()];
        f.push_back(make_facet({0, 0, 1}, {v[0][0], v[0][1], v[0][2]},
                               {v[1][0], v[1][1], v[1][2]}, {v[2][0], v[2][1], v[2][2]}));
    }
    const Lists got = expect_oracle_lists(f, &grid, "random bounds");
    EXPECT_GT(total(got), 0u);
}

// Edges are searched in runs of samples that share a cell; each run's cell
// is decided once. The runs must give the per-sample result whatever the
// edge's direction, however many cells its index box spans (boxes wider
// than the runs allow are searched sample by sample), and on grids whose
// stored bounds are not the bounds of their slabs.
TEST(SortFacets, EdgeRunsMatchTheOracleOnOddGridsAndEdges) {
    const double kInf = std::numeric_limits<double>::infinity();
    std::mt19937 gen(77u);
    std::uniform_real_distribution<double> u(-0.5, 4.5);
    // Random facets of every size over the integer grid: boxes of 1 to 5
    // cells per axis, edges in every direction.
    std::vector<Facet> wide;
    for (int n = 0; n < 400; ++n)
        wide.push_back(make_facet({0, 0, 1}, {u(gen), u(gen), u(gen)}, {u(gen), u(gen), u(gen)},
                                  {u(gen), u(gen), u(gen)}));
    // Edges along one axis, reversed, through bounds and with infinities.
    const std::vector<Facet> odd = {
        make_facet({0, 0, 1}, {3.5, 0.5, 0.5}, {0.5, 3.5, 0.5}, {0.5, 0.5, 3.5}),
        make_facet({0, 0, 1}, {4, 4, 4}, {0, 0, 0}, {4, 0, 4}),
        make_facet({0, 0, 1}, {2.5, 0.5, 1}, {2.5, 3.5, 1}, {0.5, 3.5, 3}),
        make_facet({0, 0, 1}, {kInf, 0.5, 0.5}, {1.5, 1.5, 0.5}, {0.5, 0.5, 1.5}),
        make_facet({0, 0, 1}, {1.5, -kInf, 0.5}, {1.5, 1.5, 0.5}, {0.5, 2.5, 1.5}),
        make_facet({0, 0, 1}, {1e300, 0.5, 0.5}, {1.5, 1.5, 0.5}, {-1e300, 2.5, 1.5}),
    };
    struct Case {
        const char* name;
        std::vector<Facet> facets;
        CellGrid grid;
    };
    std::vector<Case> cases;
    cases.push_back({"wide facets", wide, integer_grid()});
    cases.push_back({"odd edges", odd, integer_grid()});
    cases.push_back({"wide facets, 9 x 2 x 5 cells", wide, grid_over(9, 2, 5, 0, 0, 0, 4, 4, 4)});
    cases.push_back({"inverted box", wide, grid_over(4, 4, 4, 4, 4, 4, 0, 0, 0)});
    cases.push_back({"flat axis", wide, grid_over(4, 4, 4, 0, 0, 1.5, 4, 4, 1.5)});
    // Stored bounds moved into their cells, leaving gaps that no cell
    // holds: those cells decide by their own bounds. (The search finds the
    // cell of a point through its slabs, so it assumes that no two cells
    // overlap, as create_grid guarantees.)
    CellGrid moved = integer_grid();
    moved.cells[cell(moved, 1, 1, 1)].x_hi = 1.75;
    moved.cells[cell(moved, 2, 2, 1)].y_lo = 2.25;
    moved.cells[cell(moved, 0, 2, 3)].z_hi = 3.5;
    cases.push_back({"moved bounds", wide, moved});
    // Slabs of very unequal widths along x and z, every cell agreeing: a
    // point's index there lies far from the one that even spacing suggests.
    CellGrid uneven = integer_grid();
    const double xb[5] = {-0.5, 0.01, 0.1, 3.9, 4.5}, zb[5] = {0, 3.6, 3.7, 3.8, 4.4};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) {
                GridCell& g = uneven.cells[cell(uneven, i, j, k)];
                g.x_lo = xb[i], g.x_hi = xb[i + 1], g.z_lo = zb[k], g.z_hi = zb[k + 1];
            }
    cases.push_back({"uneven slabs", wide, uneven});
    for (Case& c : cases) expect_oracle_lists(c.facets, &c.grid, c.name);
}

// -------------------------------------------------- lists worked by hand

TEST(SortFacets, FacetInsideOneCellIsListedThreeTimesThere) {
    const std::vector<Facet> f = {
        make_facet({0, 0, 1}, {1.2, 2.2, 3.2}, {1.8, 2.2, 3.2}, {1.2, 2.8, 3.7})};
    CellGrid grid = integer_grid();
    const Lists got = expect_oracle_lists(f, &grid, "inside");
    const std::vector<int> three = {0, 0, 0}, none;
    for (int c = 0; c < grid.ncells(); ++c)
        EXPECT_EQ(got[c], c == cell(grid, 1, 2, 3) ? three : none) << c;
}

TEST(SortFacets, NeighboursAlongXShareTheFacetOncePerVertex) {
    const std::vector<Facet> f = {
        make_facet({0, 0, 1}, {0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}, {1.5, 0.7, 0.6})};
    CellGrid grid = integer_grid();
    const Lists got = expect_oracle_lists(f, &grid, "x neighbours");
    EXPECT_EQ(got[cell(grid, 0, 0, 0)], std::vector<int>{0});
    EXPECT_EQ(got[cell(grid, 1, 0, 0)], (std::vector<int>{0, 0}));
    EXPECT_EQ(total(got), 3u);
    // Two cells apart along x: the edges cross (1, 0, 0), which holds no
    // vertex, but cells differing on one axis never cause re-examination.
    const std::vector<Facet> far = {
        make_facet({0, 0, 1}, {0.5, 0.5, 0.5}, {2.5, 0.5, 0.5}, {2.5, 0.7, 0.6})};
    CellGrid grid2 = integer_grid();
    const Lists got2 = expect_oracle_lists(far, &grid2, "x, two apart");
    EXPECT_EQ(got2[cell(grid2, 0, 0, 0)], std::vector<int>{0});
    EXPECT_EQ(got2[cell(grid2, 2, 0, 0)], (std::vector<int>{0, 0}));
    EXPECT_EQ(total(got2), 3u);
}

TEST(SortFacets, CornerCellGetsTheFacetOnlyIfAnEdgeCrossesIt) {
    // Vertices in (0,0,0), (1,0,0), (1,1,0): the pair (vertex3, vertex1)
    // differs on x and y, so the edges are sampled over the four cells
    // (0..1, 0..1, 0).
    CellGrid grid = integer_grid();
    // vertex3 -> vertex1 runs along the diagonal through the corner (1, 1):
    // the sample at s = 50 is exactly (1, 1, 0.5), which is in (0, 0, 0);
    // no sample lies in (0, 1, 0).
    const std::vector<Facet> through_corner = {
        make_facet({0, 0, 1}, {0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}, {1.5, 1.5, 0.5})};
    Lists got = expect_oracle_lists(through_corner, &grid, "through the corner");
    EXPECT_EQ(got[cell(grid, 0, 0, 0)], std::vector<int>{0});
    EXPECT_EQ(got[cell(grid, 1, 0, 0)], std::vector<int>{0});
    EXPECT_EQ(got[cell(grid, 1, 1, 0)], std::vector<int>{0});
    EXPECT_EQ(got[cell(grid, 0, 1, 0)], std::vector<int>{});
    EXPECT_EQ(total(got), 3u);
    // With vertex1 at y = 0.9 the edge from (1.5, 1.5) meets x = 1 at
    // y = 1.2 and y = 1 only at x = 2/3: it passes through (0, 1, 0).
    const std::vector<Facet> past_corner = {
        make_facet({0, 0, 1}, {0.5, 0.9, 0.5}, {1.5, 0.5, 0.5}, {1.5, 1.5, 0.5})};
    got = expect_oracle_lists(past_corner, &grid, "past the corner");
    EXPECT_EQ(got[cell(grid, 0, 1, 0)], std::vector<int>{0});
    EXPECT_EQ(total(got), 4u);
}

TEST(SortFacets, PointsOnACellFaceGoToTheLowerCell) {
    // vertex1 lies on the face x = 1 and goes to (0, 0, 0), not (1, 0, 0).
    // The edge vertex1 -> vertex2 stays in the plane x = 1; it crosses
    // y = 1 at z = 0.9 and z = 1 at y = 1.125, so its samples pass through
    // (0, 1, 0), a cell that holds no vertex, and never enter the upper
    // cells (1, 0, 0), (1, 1, 0) across that face. The other two edges have
    // x > 1 throughout: vertex2 -> vertex3 runs through (1, 1, 1) into
    // (1, 0, 1); vertex3 -> vertex1 from (1, 0, 1) down into (1, 0, 0).
    const std::vector<Facet> f = {
        make_facet({0, 0, 1}, {1.0, 0.5, 0.5}, {1.0, 1.5, 1.3}, {1.5, 0.5, 1.5}),
        // A small facet inside (0, 1, 0): its vertex entries stand before the
        // stage-2 entry of facet 0 there.
        make_facet({0, 0, 1}, {0.2, 1.2, 0.2}, {0.3, 1.2, 0.2}, {0.2, 1.3, 0.2})};
    CellGrid grid = integer_grid();
    const Lists got = expect_oracle_lists(f, &grid, "on a face");
    const std::vector<int> once = {0};
    EXPECT_EQ(got[cell(grid, 0, 0, 0)], once);
    EXPECT_EQ(got[cell(grid, 0, 1, 1)], once);
    EXPECT_EQ(got[cell(grid, 1, 0, 1)], once);
    EXPECT_EQ(got[cell(grid, 1, 1, 1)], once);
    EXPECT_EQ(got[cell(grid, 1, 0, 0)], once);
    EXPECT_EQ(got[cell(grid, 0, 1, 0)], (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(got[cell(grid, 1, 1, 0)], std::vector<int>{});
    EXPECT_EQ(got[cell(grid, 0, 0, 1)], std::vector<int>{});
    EXPECT_EQ(total(got), 9u);
}

TEST(SortFacets, FlatMeshLeavesEveryListEmpty) {
    const std::vector<Facet> f = {
        make_facet({0, 0, 1}, {0, 0, 0.25}, {1, 0, 0.25}, {1, 1, 0.25}),
        make_facet({0, 0, 1}, {0, 0, 0.25}, {1, 1, 0.25}, {0, 1, 0.25})};
    CellGrid grid = grid_for(f);
    ASSERT_EQ(grid.dims.nz, 2);
    sort(f, &grid);
    EXPECT_TRUE(grid.list_facets.empty());
    EXPECT_EQ(grid.list_start, std::vector<int>(grid.ncells() + 1, 0));
}

TEST(SortFacets, EmptyMeshLeavesEveryListEmpty) {
    const std::vector<Facet> none;
    CellGrid grid = grid_for(none);
    ASSERT_EQ(grid.ncells(), 8);
    sort_facets(nullptr, &grid, 0, &grid.dims);
    EXPECT_TRUE(grid.list_facets.empty());
    EXPECT_EQ(grid.list_start, std::vector<int>(9, 0));
}

TEST(SortFacets, SortingAgainReplacesTheLists) {
    const std::vector<Facet> mesh = test_meshes::satellite();
    CellGrid grid = grid_for(mesh);
    sort(mesh, &grid);
    const Lists first = lists_of(grid);
    sort(mesh, &grid);
    EXPECT_EQ(lists_of(grid), first);
}

// ------------------------------------------------------------ capacity

// `inside` facets with all three vertices in cell (1, 1, 1) of the integer
// grid, then the facets of `tail`.
std::vector<Facet> crowded(int inside, const std::vector<Facet>& tail) {
    std::vector<Facet> f(inside, make_facet({0, 0, 1}, {1.2, 1.2, 1.2}, {1.8, 1.2, 1.2},
                                            {1.2, 1.8, 1.2}));
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

TEST(SortFacets, TheFiveThousandthEntryOfACellStopsTheBatch) {
    // One vertex in (1, 1, 1), the others in (0, 1, 1) and (0, 0, 1).
    const Facet one_vertex =
        make_facet({0, 0, 1}, {1.5, 1.5, 1.5}, {0.5, 1.5, 1.5}, {0.5, 0.5, 1.5});
    // Vertices in (0, 1, 1), (1, 0, 1), (0, 0, 1): the edge from vertex1 to
    // vertex2 crosses x = 1 at y = 1.2, so (1, 1, 1) gets it by stage 2 only.
    const Facet by_edge =
        make_facet({0, 0, 1}, {0.5, 1.5, 1.5}, {1.5, 0.9, 1.5}, {0.5, 0.5, 1.5});
    const Facet by_edge_too =
        make_facet({0, 0, 1}, {0.4, 1.6, 1.5}, {1.6, 0.8, 1.5}, {0.4, 0.4, 1.5});
    const struct {
        const char* name;
        std::vector<Facet> mesh;
        bool stops;
    } cases[] = {
        // 1666 facets fill 4998 slots, repeated vertex entries counted.
        {"4998 + 1 vertex", crowded(1666, {one_vertex}), false},
        {"4998 + 2 vertices", crowded(1666, {one_vertex, one_vertex}), true},
        {"1667 facets of 3", crowded(1667, {}), true},
        {"4998 + 1 edge", crowded(1666, {by_edge}), false},
        {"4998 + 1 vertex + 1 edge", crowded(1666, {one_vertex, by_edge}), true},
        {"4998 + 2 edges", crowded(1666, {by_edge, by_edge_too}), true},
    };
    for (const auto& c : cases) {
        CellGrid grid = integer_grid();
        std::string message = "(none)";
        Lists want;
        try {
            want = oracle(c.mesh, grid);
        } catch (const ZarnFatal& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.stops ? "MAXFACETS is too low! Increase its value!\n" : "(none)")
            << "oracle, " << c.name;
        message = "(none)";
        try {
            sort(c.mesh, &grid);
        } catch (const ZarnFatal& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.stops ? "MAXFACETS is too low! Increase its value!\n" : "(none)")
            << c.name;
        if (!c.stops) {
            const Lists got = lists_of(grid);
            EXPECT_EQ(got[cell(grid, 1, 1, 1)].size(), 4999u) << c.name;
            EXPECT_EQ(got, want) << c.name;
        }
    }
}

// ------------------------------------------------------- not-a-number

TEST(SortFacets, NotANumberVertexLiesInNoCellAndKeepsTheBoxInTheGrid) {
    // Facet 0: vertex1 NaN, the others in (0, 0, 0) and (1, 1, 0) of the
    // integer grid; its pairs with vertex1 differ from (-1, -1, -1) on all
    // axes, so it is sampled, within the box of the two real vertices.
    // Facet 1: NaN in one coordinate of a vertex at the grid's far corner.
    // Facet 2: nothing but NaN. Facet 3: NaN and two vertices of one cell.
    const std::vector<Facet> f = {
        make_facet({0, 0, 1}, {kNaN, 0.5, 0.5}, {0.5, 0.5, 0.5}, {1.5, 1.5, 0.5}),
        make_facet({0, 0, 1}, {3.5, 3.5, 3.5}, {2.5, kNaN, 3.5}, {3.5, 2.5, 2.7}),
        make_facet({0, 0, 1}, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}),
        make_facet({0, 0, 1}, {0.2, 0.2, 0.2}, {kNaN, 0.1, 0.1}, {0.3, 0.2, 0.2}),
    };
    CellGrid grid = integer_grid();
    const Lists got = expect_oracle_lists(f, &grid, "NaN");
    // Facet 0: its vertices' cells and, from the edge between them through
    // the corner (1, 1), nothing else; the NaN edges give no sample a cell.
    EXPECT_EQ(got[cell(grid, 0, 0, 0)], (std::vector<int>{0, 3, 3}));
    EXPECT_EQ(got[cell(grid, 1, 1, 0)], std::vector<int>{0});
    // Facet 1: the box of (3, 3, 3) and (3, 2, 2); the edge between them
    // reaches z = 3 at y = 2.875, so it passes through (3, 2, 3).
    EXPECT_EQ(got[cell(grid, 3, 3, 3)], std::vector<int>{1});
    EXPECT_EQ(got[cell(grid, 3, 2, 2)], std::vector<int>{1});
    EXPECT_EQ(got[cell(grid, 3, 2, 3)], std::vector<int>{1});
    EXPECT_EQ(total(got), 7u);
}

// ------------------------------------------------------------- threads

// The lists worked out on several threads are those of one: meshes large
// enough to be shared out, with facets sampled by stage 2 (long random
// triangles on a coarse hand-made grid, whose index boxes are wide and
// whose edges cross many cells), vertices that are not numbers, and a
// crowded cell that stops every sample however the facets are shared out.
TEST(SortFacets, ThreadsGiveTheListsOfOne) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-0.3, 4.3);
    std::vector<Facet> scattered;
    for (int f = 0; f < 20000; ++f)
        scattered.push_back(make_facet({0, 0, 1}, {u(rng), u(rng), u(rng)},
                                       {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}));
    scattered[17].vertex2[1] = kNaN;
    scattered[18000].vertex1[0] = kNaN;
    // Small ones, whose own grid is fine (about 50 cells an axis).
    std::uniform_real_distribution<double> d(-0.05, 0.05);
    std::vector<Facet> small;
    for (int f = 0; f < 20000; ++f) {
        const Vec3 c = {u(rng), u(rng), u(rng)};
        small.push_back(make_facet({0, 0, 1}, {c.x + d(rng), c.y + d(rng), c.z + d(rng)},
                                   {c.x + d(rng), c.y + d(rng), c.z + d(rng)},
                                   {c.x + d(rng), c.y + d(rng), c.z + d(rng)}));
    }
    std::vector<Facet> sphere = test_meshes::icosphere(5, 1.0, 0.2, -0.1, 0.3);
    sphere[3].vertex3[2] = kNaN;
    // Stops only once the last piece's facets are counted.
    std::vector<Facet> late(17000, scattered[0]);
    for (int f = 0; f < 17000; ++f) late[(size_t)f] = scattered[(size_t)f];
    const std::vector<Facet> full = crowded(1667, {});
    late.insert(late.end(), full.begin(), full.end());
    const struct {
        const char* name;
        std::vector<Facet> mesh;
        bool integer_grid;
        bool stops;
    } cases[] = {
        {"scattered triangles, 4 x 4 x 4 cells", scattered, true, false},
        {"small scattered triangles, own grid", small, false, false},
        {"sphere of 20,480 facets", sphere, false, false},
        {"crowded cell at the end", late, true, true},
    };
    for (const auto& c : cases) {
        CellGrid one = c.integer_grid ? integer_grid() : grid_for(c.mesh);
        std::string stop_one = "(none)";
        try {
            sort_facets(c.mesh.data(), &one, (int)c.mesh.size(), &one.dims);
        } catch (const ZarnFatal& e) {
            stop_one = e.what();
        }
        ASSERT_EQ(stop_one, c.stops ? "MAXFACETS is too low! Increase its value!\n" : "(none)")
            << c.name;
        // Stage 2 has entries to merge: more than the three of each vertex.
        if (!c.stops) {
            EXPECT_GT(one.list_facets.size(), 3 * c.mesh.size()) << c.name;
        }
        for (int threads : {2, 5, 16}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            CellGrid many = c.integer_grid ? integer_grid() : grid_for(c.mesh);
            std::string stop = "(none)";
            try {
                sort_facets_on_threads(c.mesh.data(), &many, (int)c.mesh.size(), &many.dims,
                                       threads);
            } catch (const ZarnFatal& e) {
                stop = e.what();
            }
            EXPECT_EQ(stop, stop_one);
            if (stop_one != "(none)") continue;
            EXPECT_EQ(many.list_start, one.list_start);
            EXPECT_EQ(many.list_facets, one.list_facets);
        }
    }
}

TEST(SortFacets, RejectsAGridThatDoesNotMatchItsDimensions) {
    CellGrid grid = integer_grid();
    const GridDims wrong = {4, 4, 5};
    const std::vector<Facet> f = test_meshes::cube();
    EXPECT_THROW(sort_facets(f.data(), &grid, (int)f.size(), &wrong), ZarnFatal);
}

}  // namespace
