// Quickhull in 3-D with exact orientation tests.
//
// The hull is kept as triangles with their three neighbours. Every point not
// yet on the hull belongs to the outside set of one facet it lies strictly
// outside of. A step takes the point of a facet's set that is farthest from
// its plane (farthest by a rounded distance: any point of the set would be
// correct, the farthest keeps the hull small), finds every facet that point
// sees (it lies strictly outside their planes; they form a connected patch,
// searched from the first facet through neighbours), removes them and joins
// the patch's boundary, the horizon, to the point by new triangles. The
// points of the removed facets' sets go to the first new facet they are
// strictly outside of; a point outside none of them is inside the grown hull
// and is dropped. Facets on whose plane the point lies are not seen, so a
// flat face of the body grows as a flat fan of triangles and no triangle is
// ever degenerate: a horizon edge lies on a seen plane the point is strictly
// outside of, so the point is never on the edge's line.
#include "hull.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include "exact_order.h"
#include "hull_predicates.h"

namespace {

struct Face {
    int v[3];   // point indices, counter-clockwise seen from outside
    int nb[3];  // neighbour across edge k = (v[k], v[k+1 mod 3])
    bool alive;
    std::vector<int> outside;  // points strictly outside, farthest first kept
    int farthest;              // index into `outside` of the farthest point
    double farthest_dist;      // its rounded distance (any positive scale)
    unsigned seen_mark;        // step in which the face was last tested
    bool seen;                 // the result of that test
};

typedef std::array<double, 3> Point;

class Quickhull {
   public:
    explicit Quickhull(std::vector<Point> points) : p_(std::move(points)) {}

    // Returns an empty message on success.
    std::string run();
    const std::vector<Face>& faces() const { return faces_; }
    const std::vector<Point>& points() const { return p_; }

   private:
    std::vector<Point> p_;
    std::vector<Face> faces_;
    std::vector<int> free_;     // slots of removed facets, reused by new ones
    std::vector<int> pending_;  // facets given a first outside point
    size_t next_pending_ = 0;
    unsigned step_ = 0;
    // Scratch of one step, kept to avoid allocating per point.
    std::vector<int> seen_, cone_;
    std::unordered_map<int, int> cone_from_;  // horizon edge start -> new facet

    const double* pt(int i) const { return p_[(size_t)i].data(); }
    // Strictly outside the face's plane.
    bool outside(const Face& f, int i) const {
        return orient3d_sign(pt(f.v[0]), pt(f.v[1]), pt(f.v[2]), pt(i)) < 0;
    }
    int add_face(int a, int b, int c);
    void assign(int face, int point, double height);
    bool assign_to_first(const std::vector<int>& faces, int point);
    std::string initial_simplex(int* simplex);
    bool add_point(int face);
};

int Quickhull::add_face(int a, int b, int c) {
    Face f;
    f.v[0] = a, f.v[1] = b, f.v[2] = c;
    f.nb[0] = f.nb[1] = f.nb[2] = -1;
    f.alive = true;
    f.farthest = -1;
    f.farthest_dist = 0.0;
    f.seen_mark = 0;
    f.seen = false;
    if (!free_.empty()) {
        const int slot = free_.back();
        free_.pop_back();
        faces_[(size_t)slot] = std::move(f);
        return slot;
    }
    faces_.push_back(std::move(f));
    return (int)faces_.size() - 1;
}

// `height`: the point's height above the facet's plane times twice the
// facet's area, rounded; only used to rank the points of one facet.
void Quickhull::assign(int face, int point, double height) {
    Face& f = faces_[(size_t)face];
    const double d = height;
    if (f.outside.empty()) pending_.push_back(face);
    if (f.farthest < 0 || d > f.farthest_dist) {
        f.farthest = (int)f.outside.size();
        f.farthest_dist = d;
    }
    f.outside.push_back(point);
}

bool Quickhull::assign_to_first(const std::vector<int>& faces, int point) {
    for (int face : faces) {
        const Face& f = faces_[(size_t)face];
        // Strictly outside: the value has the exact determinant's sign.
        const double det = orient3d_value(pt(f.v[0]), pt(f.v[1]), pt(f.v[2]), pt(point));
        if (det < 0.0) {
            assign(face, point, -det);
            return true;
        }
    }
    return false;
}

std::string Quickhull::initial_simplex(int* s) {
    const int n = (int)p_.size();
    if (n < 4) return "the mesh has fewer than four distinct vertices";
    auto dist2 = [this](int i, int j) {
        const double dx = p_[i][0] - p_[j][0], dy = p_[i][1] - p_[j][1],
                     dz = p_[i][2] - p_[j][2];
        return (dx * dx + dy * dy) + dz * dz;
    };
    // Well-spread corners make the first hull large and the later steps few;
    // the exact tests decide, the rounded measures only rank.
    s[0] = 0;  // the least point in lexicographic order
    s[1] = 1;
    for (int i = 1; i < n; ++i)
        if (dist2(i, s[0]) > dist2(s[1], s[0])) s[1] = i;
    auto area2 = [this, s](int i) {
        const double* a = pt(s[0]);
        const double* b = pt(s[1]);
        const double* c = pt(i);
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double x = u[1] * w[2] - u[2] * w[1], y = u[2] * w[0] - u[0] * w[2],
                     z = u[0] * w[1] - u[1] * w[0];
        return (x * x + y * y) + z * z;
    };
    s[2] = -1;
    double best = -1.0;
    for (int i = 0; i < n; ++i) {
        if (i == s[0] || i == s[1]) continue;
        const double a = area2(i);
        if (a > best) best = a, s[2] = i;
    }
    if (points_collinear(pt(s[0]), pt(s[1]), pt(s[2]))) {
        s[2] = -1;
        for (int i = 0; i < n && s[2] < 0; ++i)
            if (i != s[0] && i != s[1] && !points_collinear(pt(s[0]), pt(s[1]), pt(i)))
                s[2] = i;
        if (s[2] < 0) return "all vertices of the mesh lie on one line";
    }
    s[3] = -1;
    best = -1.0;
    for (int i = 0; i < n; ++i) {
        if (i == s[0] || i == s[1] || i == s[2]) continue;
        const double v = std::fabs(orient3d_approx(pt(s[0]), pt(s[1]), pt(s[2]), pt(i)));
        if (v > best) best = v, s[3] = i;
    }
    if (orient3d_sign(pt(s[0]), pt(s[1]), pt(s[2]), pt(s[3])) == 0) {
        s[3] = -1;
        for (int i = 0; i < n && s[3] < 0; ++i)
            if (orient3d_sign(pt(s[0]), pt(s[1]), pt(s[2]), pt(i)) != 0) s[3] = i;
        if (s[3] < 0) return "all vertices of the mesh lie in one plane (a flat mesh)";
    }
    return "";
}

bool Quickhull::add_point(int start) {
    const Face& sf = faces_[(size_t)start];
    const int p = sf.outside[(size_t)sf.farthest];
    ++step_;

    // The seen patch, searched through neighbours from the start facet.
    std::vector<int>& seen = seen_;
    seen.assign(1, start);
    faces_[(size_t)start].seen_mark = step_;
    faces_[(size_t)start].seen = true;
    for (size_t k = 0; k < seen.size(); ++k) {
        const Face& f = faces_[(size_t)seen[k]];
        for (int e = 0; e < 3; ++e) {
            Face& g = faces_[(size_t)f.nb[e]];
            if (g.seen_mark == step_) continue;
            g.seen_mark = step_;
            g.seen = outside(g, p);
            if (g.seen) seen.push_back(f.nb[e]);
        }
    }

    // The horizon: edges of seen facets whose neighbour is not seen, each
    // joined to p by a new facet wound as the seen facet was.
    std::vector<int>& cone = cone_;
    std::unordered_map<int, int>& cone_from = cone_from_;
    cone.clear();
    cone_from.clear();
    for (int fi : seen) {
        for (int e = 0; e < 3; ++e) {
            const Face& f = faces_[(size_t)fi];
            const int gi = f.nb[e];
            if (faces_[(size_t)gi].seen) continue;
            const int a = f.v[e], b = f.v[(e + 1) % 3];
            const int nf = add_face(a, b, p);
            Face& g = faces_[(size_t)gi];
            int ge = 0;
            while (ge < 3 && !(g.v[ge] == b && g.v[(ge + 1) % 3] == a)) ++ge;
            if (ge == 3) return false;
            g.nb[ge] = nf;
            faces_[(size_t)nf].nb[0] = gi;
            if (!cone_from.emplace(a, nf).second) return false;  // not a simple cycle
            cone.push_back(nf);
        }
    }
    if (cone.size() < 3) return false;
    // New facet (a, b, p): its edge (b, p) meets the edge (p, b) of the new
    // facet whose horizon edge starts at b.
    for (int nf : cone) {
        const int b = faces_[(size_t)nf].v[1];
        auto it = cone_from.find(b);
        if (it == cone_from.end()) return false;
        faces_[(size_t)nf].nb[1] = it->second;
        faces_[(size_t)it->second].nb[2] = nf;
    }

    // The removed facets' points: to the first new facet they are outside.
    for (int fi : seen) {
        Face& f = faces_[(size_t)fi];
        f.alive = false;
        std::vector<int> pts;
        pts.swap(f.outside);
        for (int q : pts)
            if (q != p) assign_to_first(cone, q);
    }
    for (int fi : seen) free_.push_back(fi);
    return true;
}

std::string Quickhull::run() {
    int s[4];
    const std::string why = initial_simplex(s);
    if (!why.empty()) return why;

    // The four facets of the tetrahedron, each wound so that the opposite
    // corner is inside.
    const int tri[4][4] = {{0, 1, 2, 3}, {0, 3, 1, 2}, {1, 3, 2, 0}, {0, 2, 3, 1}};
    for (const auto& t : tri) {
        int a = s[t[0]], b = s[t[1]], c = s[t[2]];
        if (orient3d_sign(pt(a), pt(b), pt(c), pt(s[t[3]])) < 0) std::swap(b, c);
        add_face(a, b, c);
    }
    // Neighbours by matching each directed edge with its reverse.
    std::map<std::pair<int, int>, std::pair<int, int>> edge;
    for (int fi = 0; fi < 4; ++fi)
        for (int e = 0; e < 3; ++e)
            edge[{faces_[fi].v[e], faces_[fi].v[(e + 1) % 3]}] = {fi, e};
    for (int fi = 0; fi < 4; ++fi)
        for (int e = 0; e < 3; ++e) {
            auto it = edge.find({faces_[fi].v[(e + 1) % 3], faces_[fi].v[e]});
            if (it == edge.end()) return "the hull could not be closed";
            faces_[fi].nb[e] = it->second.first;
        }

    const std::vector<int> first = {0, 1, 2, 3};
    for (int i = 0; i < (int)p_.size(); ++i) {
        if (i == s[0] || i == s[1] || i == s[2] || i == s[3]) continue;
        assign_to_first(first, i);
    }

    // Facets are taken in the order they got their first outside point, so
    // the result depends on the points alone. An entry may be a facet
    // removed since (skipped) or a slot reused by a new facet (taken if it
    // has points: any facet with points is a valid next step).
    while (next_pending_ < pending_.size()) {
        const int fi = pending_[next_pending_++];
        const Face& f = faces_[(size_t)fi];
        if (!f.alive || f.outside.empty()) continue;
        if (!add_point(fi)) return "the hull could not be closed";
    }
    return "";
}

// The hull of the given points (in any order, duplicates allowed).
ConvexHull hull_of_points(std::vector<Point> pts) {
    ConvexHull hull;
    for (Point& q : pts) {
        for (double& c : q) {
            if (!hull_coordinate_in_range(c)) {
                hull.message = std::isfinite(c)
                                   ? "a vertex coordinate is outside the range of the exact "
                                     "hull (0, or magnitude 1e-60 to 1e60)"
                                   : "a vertex coordinate is not a finite number";
                return hull;
            }
            // Adding +0 turns -0 into +0, so that merged duplicates are the
            // same bits whichever copy comes first.
            c = c + 0.0;
        }
    }
    // Sorted and merged: the hull then depends on the set of points only.
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    pts.shrink_to_fit();  // a mesh repeats each vertex about six times

    Quickhull qh(std::move(pts));
    const std::string why = qh.run();
    if (!why.empty()) {
        hull.message = why;
        return hull;
    }

    const std::vector<Point>& p = qh.points();
    std::vector<char> corner(p.size(), 0);
    for (const Face& f : qh.faces()) {
        if (!f.alive) continue;
        HullFacet h;
        for (int k = 0; k < 3; ++k) {
            corner[(size_t)f.v[k]] = 1;
            for (int c = 0; c < 3; ++c) h.vertex[k][c] = p[(size_t)f.v[k]][(size_t)c];
        }
        // The normal of the exact triangle: a thin one (a corner a few
        // units in the last place off the line of the other two) has a
        // cross product that plain rounding can make 0 or turn around.
        double n[3];
        accurate_cross(h.vertex[0], h.vertex[1], h.vertex[2], n);
        const double len = std::sqrt(dot3(n, n));
        h.area = 0.5 * len;
        for (int c = 0; c < 3; ++c) h.normal[c] = n[c] / len;
        hull.facets.push_back(h);
    }
    bool first = true;
    for (size_t i = 0; i < p.size(); ++i) {
        if (!corner[i]) continue;
        ++hull.num_vertices;
        for (int c = 0; c < 3; ++c) {
            hull.lower[c] = first ? p[i][(size_t)c] : std::min(hull.lower[c], p[i][(size_t)c]);
            hull.upper[c] = first ? p[i][(size_t)c] : std::max(hull.upper[c], p[i][(size_t)c]);
        }
        first = false;
    }
    // Volume as a fan of tetrahedra from one corner: each is wound so that
    // its volume is at least 0 exactly, and each is evaluated with its
    // exact sign, so that a hull only a few units in the last place thick
    // still has a positive volume.
    const double* o = hull.facets.front().vertex[0];
    double volume = 0.0, area = 0.0;
    for (const HullFacet& h : hull.facets) {
        volume = volume + orient3d_value(h.vertex[0], h.vertex[1], h.vertex[2], o) / 6.0;
        area = area + h.area;
    }
    hull.volume = volume;
    hull.area = area;
    hull.solid = true;
    return hull;
}

}  // namespace

ConvexHull build_convex_hull(const double* xyz, size_t count) {
    std::vector<Point> pts(count);
    for (size_t i = 0; i < count; ++i) pts[i] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
    return hull_of_points(std::move(pts));
}

ConvexHull build_mesh_hull(const Facet* facets, int num_facets) {
    std::vector<Point> pts;
    pts.reserve((size_t)(num_facets > 0 ? num_facets : 0) * 3);
    for (int i = 0; i < num_facets; ++i) {
        const Facet& f = facets[i];
        for (const double* v : {f.vertex1, f.vertex2, f.vertex3})
            pts.push_back({v[0], v[1], v[2]});
    }
    return hull_of_points(std::move(pts));
}
