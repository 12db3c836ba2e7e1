// .Call routines behind the R functions: thread settings of the runtime, and
// the mesh reader, grid sizing and projected area of the library applied to a
// mesh held in R.
//
// R's error and interrupt calls longjmp, which skips C++ destructors. Every
// routine therefore does its C++ work in a helper whose objects are gone
// when it returns a status, and only then calls into R's error machinery.
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "batch.h"
#include "engine.h"
#include "engine_surface.h"
#include "fatal.h"
#include "freestream.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "mesh_checks.h"
#include "mesh_formats.h"
#include "mesh_io.h"
#include "mesh_snapshot.h"
#include "host.h"
#include "area.h"
#include "randomkit.h"
#include "sample.h"
#include "setup_cache.h"
#include "kept_setup.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

// Fields of one Facet record, in record order: the columns of the facet
// matrix that R sees.
const int kFacetFields = 13;
const char* const kFacetColumns[kFacetFields] = {
    "normal_x", "normal_y", "normal_z", "v1_x", "v1_y", "v1_z", "v2_x",
    "v2_y",     "v2_z",     "v3_x",     "v3_y", "v3_z", "area"};

// Room for any message of the core; a longer one is cut, never overrun.
const size_t kMessageSize = 2048;

void copy_message(char* message, const char* text) {
    std::snprintf(message, kMessageSize, "%s", text);
}

// Status of a helper: 0 done, 1 failed with `message`.
int count_facets(const char* path, int* count, char* message) {
    try {
        *count = read_num_lines(path);
        return 0;
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    } catch (...) {
        copy_message(message, "internal error while reading the mesh\n");
    }
    return 1;
}

// Stores facet records column by column into `out` (count x 13,
// column-major), so that R holds exactly the numbers a sample works with.
void store_facets(const std::vector<Facet>& facets, double* out) {
    const std::size_t count = facets.size();
    for (std::size_t f = 0; f < count; ++f) {
        const double* record = &facets[f].normal[0];
        for (int k = 0; k < kFacetFields; ++k) out[(size_t)k * count + f] = record[k];
    }
}

// A count x 13 matrix named by the facet fields (unprotected).
SEXP facet_columns_matrix(int count) {
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, count, kFacetFields));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, kFacetFields));
    for (int k = 0; k < kFacetFields; ++k) SET_STRING_ELT(names, k, Rf_mkChar(kFacetColumns[k]));
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 1, names);
    Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
    UNPROTECT(3);
    return out;
}

// Runs a step of the reader; status 0 done, 1 failed with `message`.
template <class Step>
int reader_step(char* message, Step step) {
    try {
        step();
        return 0;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the facet table of the mesh\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    } catch (...) {
        copy_message(message, "internal error while reading the mesh\n");
    }
    return 1;
}

// Reads the facets with the library's own reader and stores them column by
// column into `out` (count x 13, column-major), so that R holds exactly the
// numbers a sample works with.
int read_facets_into(const char* path, int count, double* out, char* message) {
    return reader_step(message, [&] {
        std::vector<Facet> facets((size_t)count, Facet{});
        facet_properties(path, count, facets.data());
        store_facets(facets, out);
    });
}

// The same for mesh text in memory (`data`, `size` bytes), named `name` in
// the reader's messages: the count first (status 0, *count set), then, with
// `out`, the facets.
int read_text_facets_into(const char* data, size_t size, const char* name, int* count,
                          double* out, char* message) {
    return reader_step(message, [&] {
        if (out == nullptr) {
            *count = count_text_facets(data, size, name);
            return;
        }
        std::vector<Facet> facets((size_t)*count, Facet{});
        facet_properties_text(data, size, name, *count, facets.data());
        store_facets(facets, out);
    });
}

// The inverse of read_facets_into: records from a count x 13 matrix.
void facets_from_matrix(const double* m, int count, std::vector<Facet>* facets) {
    facets->assign((size_t)count, Facet{});
    for (int f = 0; f < count; ++f) {
        double* record = &(*facets)[f].normal[0];
        for (int k = 0; k < kFacetFields; ++k) record[k] = m[(size_t)k * count + f];
    }
}

int grid_of(const double* m, int count, double* out, char* message) {
    try {
        std::vector<Facet> facets;
        facets_from_matrix(m, count, &facets);
        DomainBox b = {0, 0, 0, 0, 0, 0};
        domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, count,
                        facets.data());
        GridDims dims = {0, 0, 0};
        max_facet_dimension(facets.data(), count, &dims, b.x_lo, b.y_lo, b.z_lo, b.x_hi,
                            b.y_hi, b.z_hi);
        const double values[9] = {b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi,
                                  b.z_hi, (double)dims.nx, (double)dims.ny, (double)dims.nz};
        for (int k = 0; k < 9; ++k) out[k] = values[k];
        return 0;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the facet table of the mesh\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    }
    return 1;
}

// Status 2: the user interrupted between two directions.
// `speed`, if given, holds each direction's flow speed, so that the velocity
// handed to the routine is the very one of a sample at that speed.
int areas_of(const double* m, int count, const double* yaw, const double* pitch, int n,
             double* out, char* message, const double* speed = nullptr) {
    try {
        std::vector<Facet> facets;
        facets_from_matrix(m, count, &facets);
        for (int i = 0; i < n; ++i) {
            if (host_interrupt_pending()) return 2;
            // The flow velocity along the direction, formed as the free
            // stream forms it (at the given speed, or at unit speed).
            double v[3];
            flow_velocity((speed != nullptr) ? speed[i] : 1.0, yaw[i], pitch[i], v);
            out[i] = projected_area(count, facets.data(), v[0], v[1], v[2]);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the working memory of the projected area\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    }
    return 1;
}

// --- progress reports to an R callback --------------------------------------
//
// The batch calls the reporter on R's thread while C++ frames of the batch
// are alive. The callback is R code, which may end in a jump (an error, an
// interrupt, a restart or an exiting handler of the caller). R_UnwindProtect
// hands such a jump to stop_on_unwind, which lands back in report_to_host:
// the batch is stopped by an ordinary return, its frames unwind, and the
// entry point resumes R's jump once no C++ object is left.
struct HostReporter {
    HostReporter(SEXP callback_, SEXP env_, SEXP token_)
        : callback(callback_), env(env_), token(token_) {}
    SEXP callback;
    SEXP env;
    SEXP token;
    int done = 0;
    const int* finished = nullptr;
    int n_finished = 0;
    const double* Cd_out = nullptr;
    std::jmp_buf jump;
};

SEXP eval_reporter(void* data) {
    HostReporter* r = static_cast<HostReporter*>(data);
    SEXP done = PROTECT(Rf_ScalarInteger(r->done));
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, r->n_finished));
    SEXP values = PROTECT(Rf_allocVector(REALSXP, r->n_finished));
    for (int k = 0; k < r->n_finished; ++k) {
        INTEGER(rows)[k] = r->finished[k] + 1;
        REAL(values)[k] = r->Cd_out[r->finished[k]];
    }
    SEXP call = PROTECT(Rf_lang4(r->callback, done, rows, values));
    Rf_eval(call, r->env);
    UNPROTECT(4);
    return R_NilValue;
}

void stop_on_unwind(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<HostReporter*>(data)->jump, 1);
}

int report_to_host(void* data, int rows_done, int /*rows*/, const int* finished,
                   int n_finished, const double* Cd_out) {
    HostReporter* r = static_cast<HostReporter*>(data);
    r->done = rows_done;
    r->finished = finished;
    r->n_finished = n_finished;
    r->Cd_out = Cd_out;
    if (setjmp(r->jump) != 0) return 1;
    R_UnwindProtect(eval_reporter, r, stop_on_unwind, r, r->token);
    return 0;
}

// The mesh of a call: the path of a file the library reads, or a facet table
// handed over in memory (a list of `facets`, a numeric matrix of at least 12
// columns: normal, vertex 1, 2, 3, and `name`, the name its messages give
// it). Pointers into R's memory only: nothing to destroy when R jumps.
struct CallMesh {
    const char* file = nullptr;     // a file, or null
    const char* name = nullptr;     // a table's name
    const double* columns = nullptr;
    int count = 0;
    KeptSetup* kept = nullptr;      // where the table's set-ups are kept, or null
    double ticket = 0.0;            // the host's check of the table (KeptCheck), or 0
};

SEXP named_list(const std::vector<const char*>& names, const std::vector<SEXP>& values);
SEXP int_vector(const std::vector<int>& v, int offset);

void free_kept_setup(SEXP holder) {
    delete static_cast<KeptSetup*>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

// A new holder of kept set-ups (an external pointer; R frees it when the
// last object holding it is collected).
SEXP new_kept_holder() {
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, Rf_install("zarn_kept_setup"), R_NilValue));
    KeptSetup* k = new (std::nothrow) KeptSetup();
    if (k == nullptr) Rf_error("cannot allocate the holder of the mesh's set-ups");
    R_SetExternalPtrAddr(holder, k);
    R_RegisterCFinalizerEx(holder, free_kept_setup, FALSE);
    UNPROTECT(1);
    return holder;
}

bool is_kept_holder(SEXP x) {
    return TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) == Rf_install("zarn_kept_setup");
}

// The set-ups a holder keeps. A holder read back from a file or received
// from another process holds a null pointer: it gets a new, empty one.
KeptSetup* kept_of(SEXP holder) {
    if (!is_kept_holder(holder)) Rf_error("not a holder of a mesh's set-ups");
    KeptSetup* k = static_cast<KeptSetup*>(R_ExternalPtrAddr(holder));
    if (k != nullptr) return k;
    k = new (std::nothrow) KeptSetup();
    if (k == nullptr) Rf_error("cannot allocate the holder of the mesh's set-ups");
    R_SetExternalPtrAddr(holder, k);
    R_RegisterCFinalizerEx(holder, free_kept_setup, FALSE);
    return k;
}

// Raises an R error (before any C++ object exists) for any other form. A
// table's list may hold, third, the holder of its kept set-ups.
CallMesh call_mesh(SEXP mesh) {
    CallMesh c;
    if (Rf_isString(mesh) && Rf_length(mesh) == 1 && STRING_ELT(mesh, 0) != NA_STRING) {
        c.file = R_ExpandFileName(Rf_translateChar(STRING_ELT(mesh, 0)));
        return c;
    }
    if (TYPEOF(mesh) == VECSXP && Rf_length(mesh) >= 2 && Rf_length(mesh) <= 4) {
        SEXP facets = VECTOR_ELT(mesh, 0), name = VECTOR_ELT(mesh, 1);
        SEXP holder = Rf_length(mesh) >= 3 ? VECTOR_ELT(mesh, 2) : R_NilValue;
        SEXP ticket = Rf_length(mesh) == 4 ? VECTOR_ELT(mesh, 3) : R_NilValue;
        if (Rf_isReal(facets) && Rf_isMatrix(facets) && Rf_ncols(facets) >= 12 &&
            Rf_isString(name) && Rf_length(name) == 1 && STRING_ELT(name, 0) != NA_STRING) {
            c.name = Rf_translateChar(STRING_ELT(name, 0));
            c.columns = REAL(facets);
            c.count = Rf_nrows(facets);
            // Anything else in its place (another external pointer) keeps
            // nothing.
            if (is_kept_holder(holder)) c.kept = kept_of(holder);
            if (c.kept != nullptr && Rf_isReal(ticket) && Rf_length(ticket) == 1)
                c.ticket = REAL(ticket)[0];
            return c;
        }
    }
    Rf_error("the mesh must be one path or a list of a facet matrix (12 or more columns), "
             "its name and optionally the holder of its kept set-ups and the check of the "
             "table against them");
}

// The table of a CallMesh as the library's reader would have read it from
// the call's copy (see facets_as_read), taken on `threads` threads.
std::vector<Facet> call_facets(const CallMesh& mesh, int threads) {
    return facets_as_read(mesh.columns, (std::size_t)mesh.count, mesh.name, threads);
}

// A batch of zarn_batch on a file or on a table; the C++ objects are gone
// when it returns its status (that of run_batch_reporting).
int batch_call(int m, const double* X, const double* fractions, const CallMesh& mesh,
               int model, int verbose, double* out, const int* row_index, const int* seed,
               const BatchProgress* progress, char* message) {
    if (mesh.file != nullptr)
        return run_batch_reporting(m, X, fractions, mesh.file, model, verbose, out, row_index,
                                   seed, progress, message, kMessageSize);
    try {
        // The table is taken (or compared) on the threads its set-up will
        // be built on.
        const int threads = std::max(omp_get_max_threads(), setup_threads());
        KeptUse use(mesh.kept);
        KeptSetup* k = use.kept;
        bool matches = false;
        if (k != nullptr && m > 0 && k->library && k->library_name == mesh.name) {
            const std::shared_ptr<const MeshSetup> s = mesh_cache_entry_setup(k->library);
            matches = s && (kept_check_holds(*k, s.get(), mesh.columns, (std::size_t)mesh.count,
                                             mesh.ticket) ||
                            same_facets_as_read(s->facets, mesh.columns, (std::size_t)mesh.count,
                                                mesh.name, threads));
        }
        // Exit certificates where they repay their build (as acquire_given
        // decides for a batch), over the rows of this call and, on a kept
        // set-up, those it has served: a database called row by row repays
        // them over its rows as one batch of them would. A kept set-up
        // without them serves only calls that would build none; else it is
        // built again with them.
        const double served = (matches ? k->library_rows : 0.0) + (double)m;
        const bool certify = exit_certificates_pay(served, (double)mesh.count);
        if (matches && (k->library_certified || !certify)) {
            GivenMesh given(mesh.name, std::vector<Facet>(), m);
            given.count = mesh.count;
            given.entry = k->library;
            ++k->library_reuses;
            k->library_rows = served;
            return run_batch_reporting(m, X, fractions, mesh.name, model, verbose, out,
                                       row_index, seed, progress, message, kMessageSize,
                                       &given);
        }
        GivenMesh given(mesh.name, call_facets(mesh, threads), m);
        if (k != nullptr) given.exit_certificates = certify ? 1 : 0;
        const int status = run_batch_reporting(m, X, fractions, mesh.name, model, verbose, out,
                                               row_index, seed, progress, message,
                                               kMessageSize, &given);
        // Only a wholly built set-up is kept (also when the rows were then
        // stopped); a failed build keeps nothing and leaves the old one.
        if (k != nullptr && mesh_cache_entry_setup(given.entry)) {
            k->library = given.entry;
            // A new set-up: its table's mark is worked out again, and no
            // earlier check speaks for it.
            k->library_mark = KeptMark();
            k->checked = KeptCheck();
            k->library_name = mesh.name;
            k->library_certified = certify;
            k->library_rows = served;
            ++k->library_builds;
        }
        return status;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the facet table of the mesh\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    }
    return 1;
}

int facet_count_of(SEXP facets) {
    if (!Rf_isReal(facets) || !Rf_isMatrix(facets) || Rf_ncols(facets) != kFacetFields)
        Rf_error("the facets must be a numeric matrix with %d columns", kFacetFields);
    return Rf_nrows(facets);
}

}  // namespace

extern "C" {

// Sets the runtime's maximum thread count for the following batches and
// returns the previous one.
SEXP zarn_set_max_threads(SEXP n) {
    int previous = omp_get_max_threads();
    int value = Rf_asInteger(n);
    if (value == NA_INTEGER || value < 1) Rf_error("the thread count must be a positive integer");
    omp_set_num_threads(value);
    return Rf_ScalarInteger(previous);
}

SEXP zarn_get_max_threads(void) { return Rf_ScalarInteger(omp_get_max_threads()); }

// Sets the threads the following batches' set-ups may use (0: those of the
// rows) and returns the previous value.
SEXP zarn_set_setup_threads(SEXP n) {
    const int value = Rf_asInteger(n);
    if (value == NA_INTEGER || value < 0) Rf_error("the thread count must be a whole number >= 0");
    return Rf_ScalarInteger(set_setup_threads(value));
}

SEXP zarn_get_thread_limit(void) { return Rf_ScalarInteger(omp_get_thread_limit()); }

// A new holder of a mesh's kept set-ups (see kept_setup.h).
SEXP zarn_kept_new(void) { return new_kept_holder(); }

// What a holder keeps: a list of `library` and `engine` (whether a set-up
// is kept), their bytes, the set-ups built and kept and the calls that
// reused one, `released`, `in_use`, whether the library's has exit
// certificates and which the engine's has ("none", "lazy", "all").
SEXP zarn_kept_info(SEXP holder) {
    const KeptSetup* k = kept_of(holder);
    const std::shared_ptr<const MeshSetup> lib = mesh_cache_entry_setup(k->library);
    SEXP v[12];
    v[0] = PROTECT(Rf_ScalarLogical(lib != nullptr));
    v[1] = PROTECT(Rf_ScalarLogical(k->engine != nullptr));
    v[2] = PROTECT(Rf_ScalarReal(lib ? (double)mesh_setup_bytes(*lib) : 0.0));
    v[3] = PROTECT(Rf_ScalarReal(
        k->engine ? (double)engine_setup_bytes(*k->engine) +
                        (k->engine_hull ? (double)hull_surface_bytes(*k->engine_hull) : 0.0)
                  : 0.0));
    v[4] = PROTECT(Rf_ScalarReal((double)k->library_builds));
    v[5] = PROTECT(Rf_ScalarReal((double)k->library_reuses));
    v[6] = PROTECT(Rf_ScalarReal((double)k->engine_builds));
    v[7] = PROTECT(Rf_ScalarReal((double)k->engine_reuses));
    v[8] = PROTECT(Rf_ScalarLogical(k->released));
    v[9] = PROTECT(Rf_ScalarLogical(k->in_use > 0));
    v[10] = PROTECT(Rf_ScalarLogical(lib != nullptr && k->library_certified));
    // The engine's exit certificates: none, built as needed, or all built.
    const zarn_flight::ExitTable* exits = k->engine ? &k->engine->exits : nullptr;
    v[11] = PROTECT(Rf_mkString(exits == nullptr || exits->records.empty() ? "none"
                                : exits->state ? "lazy" : "all"));
    SEXP out = named_list({"library", "engine", "library_bytes", "engine_bytes",
                           "library_builds", "library_reuses", "engine_builds",
                           "engine_reuses", "released", "in_use", "library_certified",
                           "engine_certificates"},
                          std::vector<SEXP>(v, v + 12));
    UNPROTECT(12);
    return out;
}

// Frees what a holder keeps; with `keep` FALSE the holder keeps nothing
// more (calls ignore it). Refused while a call uses it.
SEXP zarn_kept_release(SEXP holder, SEXP keep) {
    KeptSetup* k = kept_of(holder);
    if (k->in_use > 0) Rf_error("the mesh's set-ups are in use by a running call");
    release_kept_setup(k);
    if (!Rf_asLogical(keep)) k->released = true;
    return R_NilValue;
}

// The host's check of a prepared mesh's table against the set-up a call of
// `use` (0 the library, 1 the engine) would reuse: NULL when none is kept or
// the table is not, bit for bit, its table as a call would take it (or that
// cannot be told without taking a copy); else a list of the table's `mark`
// and `zero_normal` rows (1-based), as zarn_facet_scan gives them, and the
// check's `ticket`, which the call hands to its batches so that they reuse
// the set-up without comparing the table again.
SEXP zarn_kept_check(SEXP holder, SEXP facets, SEXP use, SEXP threads) {
    KeptSetup* k = kept_of(holder);
    const int n = facet_count_of(facets);
    const int which = Rf_asInteger(use);
    const int t = std::max(1, Rf_asInteger(threads));
    if (k->released || k->in_use > 0) return R_NilValue;
    KeptMark& km = which == 0 ? k->library_mark : k->engine_mark;
    const double* columns = REAL(facets);
    const void* setup = nullptr;
    int same = 0;
    {
        // C++ objects only in this scope; R is called after it.
        const std::shared_ptr<const MeshSetup> lib =
            which == 0 ? mesh_cache_entry_setup(k->library) : nullptr;
        setup = which == 0 ? (const void*)lib.get() : (const void*)k->engine.get();
        if (setup != nullptr) {
            const std::vector<Facet>& table = which == 0 ? lib->facets : k->engine->facets;
            try {
                // Once a whole comparison has found the kept areas to be
                // the reader's (km.known), the values alone are compared.
                same = same_facets_directly(table, columns, (std::size_t)n, t, km.known);
                if (same == 1 && !km.known) {
                    // The sums the host's own scan takes of these very columns.
                    const FacetScan scan = scan_facets(columns, (std::size_t)n, false, true);
                    km.mark[0] = scan.mark[0], km.mark[1] = scan.mark[1];
                    km.zero_normal = scan.zero_normal;
                    km.known = true;
                }
            } catch (const std::exception&) {
                same = 0;
            }
        }
    }
    if (same != 1) return R_NilValue;
    // The set-up stays kept while no call runs, so `setup` still names it.
    k->checks += 1.0;
    k->checked.setup = setup;
    k->checked.columns = columns;
    k->checked.n = (std::size_t)n;
    k->checked.ticket = k->checks;
    SEXP mark = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(mark)[0] = km.mark[0], REAL(mark)[1] = km.mark[1];
    SEXP zero = PROTECT(int_vector(km.zero_normal, 1));
    SEXP ticket = PROTECT(Rf_ScalarReal(k->checked.ticket));
    SEXP out = named_list({"mark", "zero_normal", "ticket"}, {mark, zero, ticket});
    UNPROTECT(3);
    return out;
}

// The facet table of a mesh file as the library reads it: a count x 13
// matrix, one row per facet in file order.
SEXP zarn_read_facets(SEXP path) {
    if (!Rf_isString(path) || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("the mesh path must be one string");
    const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    char message[kMessageSize];
    message[0] = '\0';
    int count = 0;
    if (count_facets(file, &count, message) != 0) Rf_error("%s", message);

    SEXP out = PROTECT(facet_columns_matrix(count));
    int status = read_facets_into(file, count, REAL(out), message);
    UNPROTECT(1);
    if (status != 0) Rf_error("%s", message);
    return out;
}

// The facet table of mesh bytes (a raw vector in the library's layout) as
// the library's reader reads a file of those bytes; `name` names them in its
// messages.
SEXP zarn_read_facets_text(SEXP bytes, SEXP name) {
    if (TYPEOF(bytes) != RAWSXP) Rf_error("the mesh bytes must be a raw vector");
    if (!Rf_isString(name) || Rf_length(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
        Rf_error("the mesh name must be one string");
    const char* label = Rf_translateChar(STRING_ELT(name, 0));
    const char* data = (const char*)RAW(bytes);
    const size_t size = (size_t)XLENGTH(bytes);
    char message[kMessageSize];
    message[0] = '\0';
    int count = 0;
    if (read_text_facets_into(data, size, label, &count, nullptr, message) != 0)
        Rf_error("%s", message);
    SEXP out = PROTECT(facet_columns_matrix(count));
    const int status = read_text_facets_into(data, size, label, &count, REAL(out), message);
    UNPROTECT(1);
    if (status != 0) Rf_error("%s", message);
    return out;
}

// Domain box (x_lo, y_lo, z_lo, x_hi, y_hi, z_hi) and cells per axis
// (nx, ny, nz) that a sample builds around the facets.
SEXP zarn_grid_of(SEXP facets) {
    const int count = facet_count_of(facets);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 9));
    char message[kMessageSize];
    message[0] = '\0';
    int status = grid_of(REAL(facets), count, REAL(out), message);
    UNPROTECT(1);
    if (status != 0) Rf_error("%s", message);
    return out;
}

// Projected area of the facets for each pair (yaw[i], pitch[i]).
SEXP zarn_projected_area(SEXP facets, SEXP yaw, SEXP pitch) {
    const int count = facet_count_of(facets);
    if (!Rf_isReal(yaw) || !Rf_isReal(pitch) || Rf_length(yaw) != Rf_length(pitch))
        Rf_error("yaw and pitch must be numeric vectors of one length");
    const int n = Rf_length(yaw);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    char message[kMessageSize];
    message[0] = '\0';
    int status = areas_of(REAL(facets), count, REAL(yaw), REAL(pitch), n, REAL(out), message);
    UNPROTECT(1);
    if (status == 2) host_raise_interrupt();
    if (status != 0) Rf_error("%s", message);
    return out;
}

// A batch of either seeding that reports the number of finished rows to the R
// function `callback` (or to nobody when it is NULL), called on R's thread
// as callback(rows_done, rows, values): the count of finished rows, and the
// rows (1-based) finished since the last call with their values. X is the m-row input matrix of zarn_R; row_index
// (0-based) and seed select row seeding, NULL batch seeding. `mesh_file`: the
// path of the mesh file every row reads, or a facet table handed over in
// memory (see CallMesh), which gives the same values as the file's copy.
SEXP zarn_batch(SEXP X, SEXP fractions, SEXP mesh_file, SEXP model, SEXP verbose,
                SEXP row_index, SEXP seed, SEXP callback, SEXP env) {
    if (!Rf_isReal(X) || !Rf_isMatrix(X)) Rf_error("X must be a numeric matrix");
    const int m = Rf_nrows(X);
    const bool rows = !Rf_isNull(row_index);
    if (!Rf_isReal(fractions) || Rf_length(fractions) != 6)
        Rf_error("the fractions must be 6 doubles");
    if (rows && (!Rf_isInteger(row_index) || Rf_length(row_index) != m || !Rf_isInteger(seed) ||
                 Rf_length(seed) != 2))
        Rf_error("row seeding needs m integer row indices and two integer seed words");
    if (!Rf_isNull(callback) && !Rf_isFunction(callback))
        Rf_error("the progress callback must be a function or NULL");
    if (Rf_ncols(X) < (Rf_asInteger(model) == 2 ? 7 : 6))
        Rf_error("X has too few columns for the model");
    // The path as .C would pass it: the R layer has made it absolute already.
    CallMesh mesh;
    if (Rf_isString(mesh_file) && Rf_length(mesh_file) == 1)
        mesh.file = Rf_translateChar(STRING_ELT(mesh_file, 0));
    else
        mesh = call_mesh(mesh_file);

    SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
    for (int i = 0; i < m; ++i) REAL(out)[i] = 0.0;
    SEXP token = PROTECT(R_MakeUnwindCont());
    HostReporter reporter(callback, env, token);
    BatchProgress progress;
    progress.report = Rf_isNull(callback) ? nullptr : report_to_host;
    progress.data = &reporter;

    char message[kMessageSize];
    message[0] = '\0';
    const int status = batch_call(m, REAL(X), REAL(fractions), mesh, Rf_asInteger(model),
                                  Rf_asInteger(verbose), REAL(out),
                                  rows ? INTEGER(row_index) : nullptr,
                                  rows ? INTEGER(seed) : nullptr, &progress, message);
    if (status == 3) R_ContinueUnwind(token);
    UNPROTECT(2);
    if (status == 2) host_raise_interrupt();
    if (status != 0) Rf_error("%s", message);
    return out;
}

// The reference area of each row of a batch: the projected area for the
// flow velocity a sample at speed U[i] and angles (yaw[i], pitch[i]) forms.
SEXP zarn_reference_area(SEXP facets, SEXP U, SEXP yaw, SEXP pitch) {
    const int count = facet_count_of(facets);
    if (!Rf_isReal(U) || !Rf_isReal(yaw) || !Rf_isReal(pitch) || Rf_length(yaw) != Rf_length(pitch) ||
        Rf_length(U) != Rf_length(yaw))
        Rf_error("U, yaw and pitch must be numeric vectors of one length");
    const int n = Rf_length(yaw);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    char message[kMessageSize];
    message[0] = '\0';
    int status = areas_of(REAL(facets), count, REAL(yaw), REAL(pitch), n, REAL(out), message,
                          REAL(U));
    UNPROTECT(1);
    if (status == 2) host_raise_interrupt();
    if (status != 0) Rf_error("%s", message);
    return out;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The second engine: forces and moments with their standard errors.

namespace {

// Columns of the engine's result matrix, in order.
const int kEngineColumns = 2 * kEngineCoefficients + 7;

// Runs the call; status 0 done, 1 failed, 2 interrupted. The C++ objects
// are gone when it returns.
int engine_call(const double* X, int m, const double* fractions, const CallMesh& mesh,
                int model, double particles, double precision, const double* reference,
                const int* seed, const int* row_index, int births, double* out,
                char* message, const BatchProgress* progress,
                std::vector<double>* surface = nullptr) {
    try {
        std::vector<EngineRow> rows((size_t)m);
        for (int i = 0; i < m; ++i) {
            EngineRow& r = rows[(size_t)i];
            const double* c[7];
            for (int k = 0; k < 7; ++k) c[k] = X + (size_t)k * m + i;
            r.U = *c[0], r.Ts = *c[1], r.Ta = *c[2], r.yaw = *c[3], r.pitch = *c[4];
            r.param1 = *c[5], r.param2 = *c[6];
            r.fractions = fractions + (size_t)i * kEngineSpecies;
            r.row_id = row_index[i];
        }
        EngineRequest req;
        req.model = model;
        req.particles = (long)particles;
        req.precision = precision;
        req.seed[0] = (uint32_t)seed[0], req.seed[1] = (uint32_t)seed[1];
        for (int d = 0; d < 3; ++d) req.ref_point[d] = reference[d];
        req.ref_length = reference[3];
        req.ref_area = std::isfinite(reference[4]) ? reference[4] : 0.0;
        req.births = births;
        std::vector<EngineResult> res((size_t)m);
        std::string text;
        // The mesh file read once, or the call's table as the library's
        // reader would have read it; or the set-up kept from an earlier call
        // on the same table.
        const int threads = omp_get_max_threads();
        KeptUse use(mesh.kept);
        KeptSetup* k = use.kept;
        std::shared_ptr<EngineSetup> held;
        int status = 0;
        if (k != nullptr && k->engine &&
            (kept_check_holds(*k, k->engine.get(), mesh.columns, (std::size_t)mesh.count,
                              mesh.ticket) ||
             same_facets_as_read(k->engine->facets, mesh.columns, (std::size_t)mesh.count,
                                 mesh.name, threads))) {
            held = k->engine;
            ++k->engine_reuses;
            // The exit certificates repay their build over every particle
            // the kept set-up serves (a database called row by row as much
            // as one batch of its rows): planned again, for the particles
            // run on it so far and by this call, each time those have
            // doubled since the last plan (they change no value).
            k->engine_particles += (double)m * (double)req.particles;
            if (k->engine_particles >= 2.0 * k->engine_planned) {
                plan_engine_exits(held.get(), k->engine_particles, threads);
                k->engine_planned = k->engine_particles;
            }
        } else {
            held = std::make_shared<EngineSetup>();
            status = prepare_engine_call(
                held.get(), mesh.file,
                mesh.file != nullptr ? std::vector<Facet>() : call_facets(mesh, threads), req, m,
                &text, threads);
            if (status == 0 && k != nullptr) {
                k->engine = held;
                k->engine_hull.reset();
                k->engine_mark = KeptMark();
                k->checked = KeptCheck();
                k->engine_planned = (double)m * (double)req.particles;
                k->engine_particles = k->engine_planned;
                ++k->engine_builds;
            }
        }
        const EngineSetup& setup = *held;
        // Births on the hull of a kept set-up: its hull surface is built
        // once and kept with it (the one a call would build, so the same
        // values).
        std::shared_ptr<const HullSurface> hull;
        if (status == 0 && k != nullptr && req.births == kEngineBirthsHull && surface == nullptr) {
            if (!k->engine_hull)
                k->engine_hull = std::make_shared<const HullSurface>(
                    build_hull_surface(build_mesh_hull(setup.facets.data(), setup.num_facets)));
            hull = k->engine_hull;
        }
        if (status == 0)
            status = surface == nullptr
                         ? run_engine(setup, req, m, rows.data(), res.data(),
                                      omp_get_max_threads(), &text, nullptr, progress,
                                      hull.get())
                         : run_engine_surface(setup, req, m, rows.data(), res.data(),
                                              omp_get_max_threads(), &text, surface);
        if (status != 0) {
            copy_message(message, text.c_str());
            return status;
        }
        for (int i = 0; i < m; ++i) {
            const EngineResult& r = res[(size_t)i];
            double row[kEngineColumns];
            int k = 0;
            for (int c = 0; c < kEngineCoefficients; ++c) row[k++] = r.coef[c];
            for (int c = 0; c < kEngineCoefficients; ++c) row[k++] = r.se[c];
            row[k++] = r.area;
            row[k++] = r.particles;
            row[k++] = r.hit_fraction;
            row[k++] = r.hits_per_particle;
            row[k++] = r.trapped;
            row[k++] = r.seconds;
            row[k++] = r.births;
            for (int c = 0; c < kEngineColumns; ++c) out[(size_t)c * m + i] = row[c];
        }
        return 0;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the working memory of the call\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    }
    return 1;
}

// The argument checks of the engine's entry points; returns the row count.
int check_engine_args(SEXP X, SEXP fractions, SEXP reference, SEXP seed,
                      SEXP row_index) {
    if (!Rf_isReal(X) || !Rf_isMatrix(X) || Rf_ncols(X) != 7)
        Rf_error("X must be a numeric matrix with 7 columns");
    const int m = Rf_nrows(X);
    if (!Rf_isReal(fractions) || Rf_length(fractions) != (R_xlen_t)m * kEngineSpecies)
        Rf_error("fractions must hold %d values per row", kEngineSpecies);
    if (!Rf_isReal(reference) || Rf_length(reference) != 5)
        Rf_error("reference must hold 5 numbers");
    if (!Rf_isInteger(seed) || Rf_length(seed) != 2) Rf_error("seed must be two integers");
    if (!Rf_isInteger(row_index) || Rf_length(row_index) != m)
        Rf_error("row_index must hold one integer per row");
    return m;
}

}  // namespace

extern "C" {

// Forces and moments of the rows of X (m x 7: U, Ts, Ta, yaw, pitch, first
// and second model parameter) with the mole fractions `fractions` (7 x m,
// one column per row), on the mesh `mesh_file` (a path or a facet table, see
// CallMesh): an m x 25 matrix of the
// nine coefficients, their standard errors, the reference area, particles,
// hit fraction, hits per particle, trapped particles, seconds and where the
// particles were born (0 the domain box, 1 the convex hull).
// `reference`: point x, y, z, length, area (NA: the shadow); `seed`: two
// words; `row_index`: the rows' 0-based numbers in the batch; `births`: 0
// on the box, 1 on the hull. `callback` (a function or NULL) is called on
// R's thread as callback(steps_done, integer(0), numeric(0)) as the call's
// work proceeds (see engine_progress_steps), in `env`.
SEXP zarn_aerodynamics(SEXP X, SEXP fractions, SEXP mesh_file, SEXP model, SEXP particles,
                       SEXP precision, SEXP reference, SEXP seed, SEXP row_index,
                       SEXP births, SEXP callback, SEXP env) {
    const int m = check_engine_args(X, fractions, reference, seed, row_index);
    const double n = Rf_asReal(particles);
    if (!(n >= 1.0 && n <= 9.0e15)) Rf_error("particles must be a whole number of at least 1");
    const int where = Rf_asInteger(births);
    if (where != kEngineBirthsBox && where != kEngineBirthsHull)
        Rf_error("births must be 0 (the box) or 1 (the hull)");
    if (!Rf_isNull(callback) && !Rf_isFunction(callback))
        Rf_error("the progress callback must be a function or NULL");
    const CallMesh mesh = call_mesh(mesh_file);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m, kEngineColumns));
    SEXP token = PROTECT(R_MakeUnwindCont());
    HostReporter reporter(callback, env, token);
    BatchProgress progress;
    progress.report = report_to_host;
    progress.data = &reporter;
    char message[kMessageSize];
    message[0] = '\0';
    const int status = engine_call(REAL(X), m, REAL(fractions), mesh, Rf_asInteger(model), n,
                                   Rf_asReal(precision), REAL(reference), INTEGER(seed),
                                   INTEGER(row_index), where, REAL(out), message,
                                   Rf_isNull(callback) ? nullptr : &progress);
    if (status == 3) R_ContinueUnwind(token);
    UNPROTECT(2);
    if (status == 2) host_raise_interrupt();
    if (status != 0) Rf_error("%s", message);
    return out;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Mesh files of the common formats, mesh checks and the canonical text.
// ---------------------------------------------------------------------------

namespace {

SEXP facet_matrix(const std::vector<double>& values12, std::size_t n) {
    SEXP out = PROTECT(facet_columns_matrix((int)n));
    double* m = REAL(out);
    for (std::size_t f = 0; f < n; ++f) {
        Facet t;
        std::memcpy(&t, &values12[12 * f], 12 * sizeof(double));
        // The area as the library's reader computes it.
        reader_facet_area(&t);
        const double* record = &t.normal[0];
        for (int k = 0; k < kFacetFields; ++k) m[(size_t)k * n + f] = record[k];
    }
    UNPROTECT(1);
    return out;
}

SEXP named_list(const std::vector<const char*>& names, const std::vector<SEXP>& values) {
    // Every value is protected by the caller's count, here re-protected.
    const int n = (int)names.size();
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) {
        SET_VECTOR_ELT(out, k, values[k]);
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

SEXP int_vector(const std::vector<int>& v, int offset) {
    SEXP out = Rf_allocVector(INTSXP, (R_xlen_t)v.size());
    for (std::size_t k = 0; k < v.size(); ++k) INTEGER(out)[k] = v[k] + offset;
    return out;
}

SEXP edge_matrix(const std::vector<EdgeRef>& e) {
    SEXP out = Rf_allocMatrix(INTSXP, (int)e.size(), 2);
    for (std::size_t k = 0; k < e.size(); ++k) {
        INTEGER(out)[k] = e[k].facet + 1;
        INTEGER(out)[k + e.size()] = e[k].edge + 1;
    }
    return out;
}

SEXP string_vector(const std::vector<std::string>& v) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)v.size()));
    for (std::size_t k = 0; k < v.size(); ++k)
        SET_STRING_ELT(out, k, Rf_mkCharCE(v[k].c_str(), CE_UTF8));
    UNPROTECT(1);
    return out;
}

// Status 0 with the table in *t, 1 with the reason in *why.
int read_table(const char* path, MeshTable* t, std::string* why) {
    try {
        *t = read_mesh_table(path);
        return 0;
    } catch (const std::bad_alloc&) {
        *why = "it is too large for the memory available";
    } catch (const MeshFormatError& e) {
        *why = e.what();
    } catch (const std::exception& e) {
        *why = e.what();
        while (!why->empty() && why->back() == '\n') why->pop_back();
    }
    return 1;
}

std::vector<Facet> facets_of(SEXP facets) {
    std::vector<Facet> v;
    facets_from_matrix(REAL(facets), facet_count_of(facets), &v);
    return v;
}

}  // namespace

extern "C" {

// The facet table of a mesh file of any format the readers take: a list
// with facets (count x 13), part (1-based), part_names, format, encoding,
// gzip, has_normals and warnings; or a list with error, the reason.
SEXP zarn_read_mesh_table(SEXP path) {
    if (!Rf_isString(path) || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("the mesh path must be one string");
    const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    std::string why;
    MeshTable* t = new (std::nothrow) MeshTable();
    if (t == nullptr) Rf_error("cannot allocate the facet table of the mesh");
    const int status = read_table(file, t, &why);
    if (status != 0) {
        delete t;
        SEXP msg = PROTECT(Rf_mkString(why.c_str()));
        SEXP out = PROTECT(named_list({"error"}, {msg}));
        UNPROTECT(2);
        return out;
    }
    const std::size_t n = t->facets();
    SEXP facets = PROTECT(facet_matrix(t->values, n));
    { std::vector<double>().swap(t->values); }
    SEXP part = PROTECT(int_vector(t->part, 1));
    SEXP names = PROTECT(string_vector(t->part_names));
    SEXP format = PROTECT(Rf_mkString(t->format.c_str()));
    SEXP encoding = PROTECT(Rf_mkString(t->encoding.c_str()));
    SEXP gzip = PROTECT(Rf_ScalarLogical(t->gzip));
    SEXP normals = PROTECT(Rf_ScalarLogical(t->has_normals));
    SEXP warnings = PROTECT(string_vector(t->warnings));
    delete t;
    SEXP out = named_list({"facets", "part", "part_names", "format", "encoding", "gzip",
                           "has_normals", "warnings"},
                          {facets, part, names, format, encoding, gzip, normals, warnings});
    UNPROTECT(8);
    return out;
}

// A count x 13 facet table from a count x 12 one (normal, vertices), the
// areas computed as the reader computes them.
SEXP zarn_facet_table(SEXP values) {
    if (!Rf_isReal(values) || !Rf_isMatrix(values) || Rf_ncols(values) != 12)
        Rf_error("the facet values must be a numeric matrix with 12 columns");
    const int n = Rf_nrows(values);
    std::vector<double> v(12 * (std::size_t)n);
    for (int f = 0; f < n; ++f)
        for (int k = 0; k < 12; ++k) v[12 * (size_t)f + k] = REAL(values)[(size_t)k * n + f];
    return facet_matrix(v, (std::size_t)n);
}

// Facets (1-based) whose normal is zero, reversed, not of unit length or
// tilted against the vertex order's.
SEXP zarn_mesh_normals(SEXP facets, SEXP len_tol, SEXP angle_tol) {
    const std::vector<Facet> f = facets_of(facets);
    const NormalsReport r =
        check_normals(f.data(), (int)f.size(), Rf_asReal(len_tol), Rf_asReal(angle_tol));
    SEXP a = PROTECT(int_vector(r.zero, 1));
    SEXP b = PROTECT(int_vector(r.reversed, 1));
    SEXP c = PROTECT(int_vector(r.non_unit, 1));
    SEXP d = PROTECT(int_vector(r.tilted, 1));
    SEXP out = named_list({"zero", "reversed", "non_unit", "tilted"}, {a, b, c, d});
    UNPROTECT(4);
    return out;
}

// The unit normals of the vertex order, count x 3 (zero for no area).
SEXP zarn_winding_normals(SEXP facets) {
    const std::vector<Facet> f = facets_of(facets);
    const int n = (int)f.size();
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, 3));
    for (int k = 0; k < n; ++k) {
        double w[3];
        winding_normal(f[k], w);
        for (int a = 0; a < 3; ++a) REAL(out)[(size_t)a * n + k] = w[a];
    }
    UNPROTECT(1);
    return out;
}

SEXP zarn_mesh_topology(SEXP facets) {
    const std::vector<Facet> f = facets_of(facets);
    const TopologyReport r = check_topology(f.data(), (int)f.size());
    std::vector<SEXP> v;
    v.push_back(PROTECT(edge_matrix(r.open_edges)));
    v.push_back(PROTECT(edge_matrix(r.non_manifold_edges)));
    v.push_back(PROTECT(edge_matrix(r.inconsistent_edges)));
    v.push_back(PROTECT(int_vector(r.degenerate, 1)));
    v.push_back(PROTECT(int_vector(r.duplicate, 1)));
    v.push_back(PROTECT(int_vector(r.duplicate_of, 1)));
    v.push_back(PROTECT(int_vector(r.panel, 1)));
    v.push_back(PROTECT(int_vector(r.panel_of, 1)));
    v.push_back(PROTECT(Rf_ScalarLogical(r.closed)));
    v.push_back(PROTECT(Rf_ScalarReal(r.volume_normals)));
    v.push_back(PROTECT(Rf_ScalarReal(r.volume_winding)));
    SEXP out = named_list({"open_edges", "non_manifold_edges", "inconsistent_edges",
                           "degenerate", "duplicate", "duplicate_of", "panel", "panel_of",
                           "closed", "volume_normals", "volume_winding"},
                          v);
    UNPROTECT((int)v.size());
    return out;
}

// One pass over a facet table as R holds it: rows (1-based) with a value
// that is not a finite number and rows whose normal is 0 0 0, the vertices'
// extremes per axis (lo, hi) and largest magnitude (reach) when every value
// is finite, and the table's mark (see scan_facets()); with `zero_only`
// TRUE only the rows whose normal is 0 0 0.
// `scope`: 0 the whole scan, 1 the zero normals only, 2 those and the mark.
SEXP zarn_facet_scan(SEXP facets, SEXP scope) {
    const int n = facet_count_of(facets);
    const int what = Rf_asInteger(scope);
    const FacetScan s = scan_facets(REAL(facets), (std::size_t)n, what == 1, what == 2);
    SEXP a = PROTECT(int_vector(s.non_finite, 1));
    SEXP b = PROTECT(int_vector(s.zero_normal, 1));
    SEXP lo = PROTECT(Rf_allocVector(REALSXP, 3));
    SEXP hi = PROTECT(Rf_allocVector(REALSXP, 3));
    for (int k = 0; k < 3; ++k) REAL(lo)[k] = s.lo[k], REAL(hi)[k] = s.hi[k];
    SEXP reach = PROTECT(Rf_ScalarReal(s.reach));
    SEXP mark = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(mark)[0] = s.mark[0], REAL(mark)[1] = s.mark[1];
    SEXP out = named_list({"non_finite", "zero_normal", "lo", "hi", "reach", "mark"},
                          {a, b, lo, hi, reach, mark});
    UNPROTECT(6);
    return out;
}

SEXP zarn_grid_load(SEXP facets) {
    const std::vector<Facet> f = facets_of(facets);
    GridLoad g;
    char message[kMessageSize];
    message[0] = '\0';
    int status = 0;
    try {
        g = grid_load(f.data(), (int)f.size());
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the cell grid of the mesh\n");
        status = 1;
    } catch (const std::exception& e) {
        copy_message(message, e.what());
        status = 1;
    }
    if (status != 0) Rf_error("%s", message);
    SEXP dims = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dims)[0] = g.dims.nx, INTEGER(dims)[1] = g.dims.ny, INTEGER(dims)[2] = g.dims.nz;
    SEXP cell = PROTECT(Rf_allocVector(INTSXP, 3));
    const int nyz = g.dims.ny * g.dims.nz;
    const int c = g.worst_cell;
    INTEGER(cell)[0] = c < 0 ? NA_INTEGER : c / nyz + 1;
    INTEGER(cell)[1] = c < 0 ? NA_INTEGER : (c / g.dims.nz) % g.dims.ny + 1;
    INTEGER(cell)[2] = c < 0 ? NA_INTEGER : c % g.dims.nz + 1;
    SEXP ext = PROTECT(Rf_allocVector(REALSXP, 3));
    for (int a = 0; a < 3; ++a) REAL(ext)[a] = g.largest_extent[a];
    SEXP worst = PROTECT(Rf_ScalarInteger(g.worst));
    SEXP over = PROTECT(Rf_ScalarInteger(g.cells_over));
    SEXP limit = PROTECT(Rf_ScalarInteger(MAXFACETS));
    SEXP out = named_list({"cells", "worst", "worst_cell", "cells_over", "limit", "largest_extent"},
                          {dims, worst, cell, over, limit, ext});
    UNPROTECT(6);
    return out;
}

// The canonical text of a facet table: the library's layout, every value
// with the shortest digits that read back as the same double.
SEXP zarn_canonical_stl(SEXP facets) {
    const std::vector<Facet> f = facets_of(facets);
    const std::string text = canonical_stl(f.data(), (int)f.size());
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)text.size()));
    std::memcpy(RAW(out), text.data(), text.size());
    UNPROTECT(1);
    return out;
}


// What a path names: a list with kind (0 regular, 1 directory, 2 FIFO,
// 3 character device, 4 block device, 5 socket, 6 other, -1 not found) and
// reason (the system's words when it cannot be looked at).
SEXP zarn_path_kind(SEXP path) {
    if (!Rf_isString(path) || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("the path must be one string");
    const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    int err = 0;
    const int kind = mesh_path_kind(file, &err);
    SEXP k = PROTECT(Rf_ScalarInteger(kind));
    SEXP why = PROTECT(Rf_mkString(err != 0 ? std::strerror(err) : ""));
    SEXP code = PROTECT(Rf_mkString(err == ENOENT ? "ENOENT" : err == ENAMETOOLONG ? "ENAMETOOLONG"
                                    : err == EACCES ? "EACCES" : err == ENOTDIR ? "ENOTDIR"
                                    : err == ELOOP ? "ELOOP" : ""));
    SEXP out = named_list({"kind", "reason", "code"}, {k, why, code});
    UNPROTECT(3);
    return out;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Surface maps of the second engine.

namespace {

void free_surface_maps(SEXP holder) {
    delete static_cast<std::vector<double>*>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

}  // namespace

extern "C" {

// As zarn_aerodynamics, with the surface maps: a list of the m x 25 matrix
// of results and an (m * facets) x 16 matrix of the facets' values, row by
// row (the facets of row 1, then of row 2, ...; columns as SurfaceValue).
SEXP zarn_aerodynamics_surface(SEXP X, SEXP fractions, SEXP mesh_file, SEXP model,
                               SEXP particles, SEXP precision, SEXP reference, SEXP seed,
                               SEXP row_index, SEXP births) {
    const int m = check_engine_args(X, fractions, reference, seed, row_index);
    const double n = Rf_asReal(particles);
    if (!(n >= 1.0 && n <= 9.0e15)) Rf_error("particles must be a whole number of at least 1");
    const int where = Rf_asInteger(births);
    if (where != kEngineBirthsBox && where != kEngineBirthsHull)
        Rf_error("births must be 0 (the box) or 1 (the hull)");
    const CallMesh mesh = call_mesh(mesh_file);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP values = Rf_allocMatrix(REALSXP, m, kEngineColumns);
    SET_VECTOR_ELT(out, 0, values);
    // The maps are held by an external pointer, so that an R error in the
    // allocation below still frees them (at the next garbage collection).
    SEXP holder = PROTECT(R_MakeExternalPtr(new std::vector<double>(), R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, free_surface_maps, TRUE);
    std::vector<double>* surface = static_cast<std::vector<double>*>(R_ExternalPtrAddr(holder));
    char message[kMessageSize];
    message[0] = '\0';
    const int status = engine_call(REAL(X), m, REAL(fractions), mesh, Rf_asInteger(model), n,
                                   Rf_asReal(precision), REAL(reference), INTEGER(seed),
                                   INTEGER(row_index), where, REAL(values), message, nullptr,
                                   surface);
    if (status != 0) {
        UNPROTECT(2);
        if (status == 2) host_raise_interrupt();
        Rf_error("%s", message);
    }
    const size_t cells = surface->size() / kSurfaceValues;
    if (cells > (size_t)INT_MAX) {
        UNPROTECT(2);
        Rf_error("the surface maps have more than %d facet rows: ask for fewer rows", INT_MAX);
    }
    SEXP surf = Rf_allocMatrix(REALSXP, (int)cells, kSurfaceValues);
    SET_VECTOR_ELT(out, 1, surf);
    double* dst = REAL(surf);
    const double* src = surface->data();
    for (size_t k = 0; k < cells; ++k)
        for (int c = 0; c < kSurfaceValues; ++c)
            dst[(R_xlen_t)c * (R_xlen_t)cells + (R_xlen_t)k] = src[k * kSurfaceValues + c];
    std::vector<double>().swap(*surface);
    UNPROTECT(2);
    return out;
}

}  // extern "C"
