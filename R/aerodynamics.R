#' Force and moment coefficients with standard errors
#'
#' Runs the second sample engine of the package: for every row of
#' `conditions`, test-particle Monte Carlo with any number of particles,
#' giving the drag, lift and side force coefficients, the force coefficients
#' along the mesh axes and the moment coefficients about a reference point,
#' each with its Monte Carlo standard error.
#'
#' @section The engine:
#' The particles of a row are born and re-emitted exactly as in
#' [drag_coefficient()] (the same free stream, births and gas-surface
#' kernels), with these differences:
#' * a flight ends at the nearest facet of the whole mesh (found through a
#'   bounding-volume hierarchy, with no search grid, so meshes of any size
#'   and density run). This is the facet the grid search of
#'   [drag_coefficient()] finds for every ordinary flight; where that search
#'   would miss a nearer facet (a flight starting exactly on a grid bound, or
#'   a path cut short), the engine takes the nearer one;
#' * facets re-emit to the side the gas can reach. A closed part of the
#'   mesh (every edge shared by two facets wound in opposite directions,
#'   with a volume) re-emits to its outside, whatever the stored normals say
#'   (on a closed body with outward normals nothing changes); every other
#'   facet (open meshes, zero-thickness panels, two coincident facets facing
#'   apart) is two-sided: a molecule that meets its back is re-emitted from
#'   the back, as the physical panel does. A re-emitted molecule starts 1e-9
#'   of the body's size off the surface;
#' * a body flat along an axis (a panel in a coordinate plane) gets a
#'   domain box with depth along that axis, so that both sides see the gas;
#' * argon (`Ar`, 6.6335e-26 kg) is a seventh species, and the composition
#'   may differ from row to row;
#' * the particles of a row run in blocks of 8,192, each with a random
#'   stream of its own, and the blocks of all rows are shared by all
#'   threads: one row uses every core.
#'
#' @section Births on the hull:
#' Free-molecular flow needs only a closed surface around the body; the
#' tightest is the body's convex hull. With `births = "hull"` each particle
#' is born on a facet of the hull (computed exactly from the mesh's
#' vertices), chosen in proportion to the one-sided inflow of the drifting
#' Maxwellian gas through that facet, with the velocity of the molecules
#' that cross it. The expected coefficients are those of births on the box;
#' the particles that would never reach the hull are not drawn, so the
#' standard error per particle is smaller (on the example cube, sphere and
#' satellite the variance per particle is 3.5 to 15 times smaller; per unit
#' of CPU time less, as more particles hit and fly again). It helps most on
#' compact bodies, little on a long body along a mesh axis (whose hull
#' nearly fills the box) or on a mesh with parts far apart (most of the
#' hull is empty: see `hit_fraction`, 1 on a convex body). A flat mesh has a
#' hull without volume; its rows use the box (column `births`).
#'
#' @section Coefficients:
#' With the flow direction
#' `u = (cos yaw cos pitch, sin yaw cos pitch, sin pitch)`, the side axis
#' `s = (-sin yaw, cos yaw, 0)` and the lift axis `l = u x s`, and `F` the
#' momentum given to the body per second: `CD = F.u / (q A)`,
#' `CL = F.l / (q A)`, `CS = F.s / (q A)`; `CX`, `CY`, `CZ` are `F`
#' along the mesh axes over `q A`; `Cl`, `Cm`, `Cn` are the moment about the
#' reference point, along the mesh axes, over `q A L`. Here `q = rho U^2 / 2`
#' with the density `rho` of the gas mixture as in [drag_coefficient()], `A`
#' the reference area and `L` the reference length.
#'
#' By default `A` is the body's shadow seen along `u`, counted on a raster
#' of 8192 x 8192 samples with the top-left fill rule of rasterisers: a
#' sample on an edge shared by two facets belongs to exactly one of them, so
#' the area does not depend on how a face is triangulated. It differs from
#' [projected_area()], whose strict test loses the samples on shared edges
#' (on finely split meshes a few tenths of a percent).
#'
#' @section How this differs from drag_coefficient():
#' [drag_coefficient()] is the library's coefficient: 1,000,000 particles, the
#' projected area of [projected_area()], and its own definition
#' `Px / D cos yaw cos pitch + (|Py sin yaw cos pitch| + |Pz sin pitch|) / D`,
#' in which the cross-flow parts count by their size. `CD` here is the force
#' along the flow direction, signed. The two agree (within their noise) at
#' yaw and pitch 0 on a body symmetric about the flow, when both use the
#' same reference area. Use [drag_coefficient()] for values as the library
#' defines them; use `aerodynamics()` for lift, side force and moments, for
#' error bars, for particle counts other than a million or a target
#' precision, for one condition on many cores, and for large or dense CAD
#' meshes.
#'
#' @section Standard errors:
#' Each molecule's whole history (all its hits) is one independent draw; the
#' engine keeps, per block, the sums and the sums of products of the six
#' components of each molecule's contribution (momentum and moment), so the
#' standard error of every coefficient (including the wind-axis ones, which
#' mix the mesh axes) is that of the mean of independent draws, exactly.
#' With `precision`, a row stops at the first block boundary, in block
#' order, at which the standard error of `CD` is at most `precision` times
#' `|CD|`, or at `particles`.
#'
#' @section Reproducibility:
#' Block `b` of a row has an MT19937 stream keyed by the two seed words, the
#' row's number and `b`. Every value (apart from `seconds`) depends only on
#' `seed`, the row's number and its inputs: not on the thread count, on how
#' the rows are split into calls, or on `parallel = "future"`. To split a
#' batch, pass every part the same `seed` and the rows' numbers in the whole
#' batch as `row_ids`.
#'
#' @inheritParams drag_coefficient
#' @param conditions A data frame or numeric matrix with one row per
#'   condition and the named columns of [drag_coefficient()] (`U`, `Ts`,
#'   `Ta`, `yaw`, `pitch` and the model's parameters). Other columns (an
#'   identifier, the altitude, ...) are not simulated and come back
#'   unchanged in the result; they may not take the name of a result column.
#'   Columns `x_O`, `x_O2`, `x_N`, `x_N2`, `x_He`, `x_H`, `x_Ar` give the gas
#'   of each row instead of `fractions`.
#' @param fractions Mole fractions of the gas species (`O`, `O2`, `N`, `N2`,
#'   `He`, `H`, `Ar`): a vector named by species (species not named are 0) or
#'   seven unnamed values in that order, the same for every row; or a matrix
#'   or data frame with one row per condition and columns named by species
#'   (or seven in that order). Non-negative, not all zero in any row; only
#'   their ratios matter. Leave it out when `conditions` has `x_` columns.
#' @param threads Number of threads (at most the runtime's thread limit,
#'   `OMP_THREAD_LIMIT`; a larger number is lowered to it with a warning of
#'   class `zarn_thread_warning`; a number above the cores available gets a
#'   warning of that class too). By default the option `zarn.threads`, or if
#'   that is unset the cores available to the session
#'   ([parallelly::availableCores()]), no more than the runtime's default
#'   thread count (`OMP_NUM_THREADS`) and the blocks of the call (rows times
#'   blocks a row), since a block is the smallest piece of work a thread
#'   takes. The runtime's setting is changed for the call only.
#' @param progress If `TRUE`, one report for the whole call through
#'   progressr, with the handlers of the option `progressr.handlers` or, if
#'   unset, [handler_zarn()]: rows done of all rows, advanced by parts of a
#'   row as its blocks finish on any thread, so that a few long rows move
#'   too. Under `parallel = "future"` the workers relay their progress. By
#'   default the option `zarn.progress`, or if that is unset `interactive()`.
#'   The values do not depend on it.
#' @param particles Test particles per row, a whole number from 1 to 1e13;
#'   with `precision`, the most a row may run. By default 1,000,000, or
#'   100,000,000 with `precision`.
#' @param precision `NULL` (default), or the target relative standard error
#'   of `CD`, a number in (0, 1).
#' @param reference `NULL`, or a list with any of `point` (the reference
#'   point of the moments, three numbers in mesh units; default the origin),
#'   `length` (`L`, mesh units, positive; default 1) and `area` (`A`, mesh
#'   units squared, positive; default the shadow along the flow).
#' @param parallel `"local"` (default) runs the rows in this R process;
#'   `"future"` spreads them over the workers of the current [future::plan()]
#'   in contiguous chunks (needs the package future.apply), with the same
#'   values. By default a worker on this machine runs its chunk on its share
#'   of the cores available here (cores divided by workers), a worker
#'   elsewhere on the cores available to it.
#' @param seed The two seed words, whole numbers from 0 to 2147483647. By
#'   default drawn from R's generator (two draws of [stats::runif()]).
#' @param row_ids The rows' numbers (whole numbers from 1 to 2147483647, all
#'   different) that, with `seed`, select the rows' random streams. By
#'   default `seq_len(nrow(conditions))`.
#' @param births Where test particles are born: `"box"` (default), on the
#'   faces of the domain box as in [drag_coefficient()]; `"hull"`, on the
#'   body's convex hull (see the section Births on the hull).
#' @param surface `TRUE` to keep surface maps (pressure, shear, energy flux
#'   and hits per facet and row; see [surface_maps()]), `FALSE` (default)
#'   for none. The coefficients are the same either way. A call with maps
#'   shows no progress bar.
#'
#' @return A data frame of class `zarn_aerodynamics`, one row per condition:
#'   every column of `conditions` as given; `CD`, `CL`, `CS`, `CX`, `CY`, `CZ`, `Cl`,
#'   `Cm`, `Cn`; their standard errors `se_CD` ... `se_Cn`; `A_ref`, the
#'   reference area used; `particles`, the particles run; `hit_fraction`,
#'   the fraction of them that hit the body; `hits_per_particle`, the mean
#'   number of hits (above `hit_fraction` when molecules hit more than
#'   once); `trapped`, molecules whose history was cut after 2^20 hits
#'   (0 unless the mesh has cracks into a closed body); `seconds`, the
#'   thread time spent on the row; `births`, where its particles were born
#'   (`"box"` or `"hull"`). The attributes `model`, `reference` and `seed`
#'   record the call; with `surface = TRUE` the attribute `surface` holds
#'   the maps, which [surface_maps()] returns.
#' @seealso [drag_coefficient()], [projected_area()], [read_mesh()].
#' @examples
#' cube <- system.file("extdata", "cube.stl", package = "zarn")
#' leo <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = c(0, 0.3), pitch = 0,
#'   epsilon = 0)
#' aerodynamics(leo, cube, "maxwell", fractions = c(O = 0.8, N2 = 0.2),
#'   particles = 50000, seed = c(1, 2), threads = 2)
#' \donttest{
#' # Until the standard error of CD is 0.2 % of it, moments about the centre:
#' aerodynamics(leo[1, ], cube, "maxwell", c(O = 0.8, N2 = 0.2, Ar = 0.01),
#'   precision = 0.002, reference = list(point = c(0.5, 0.5, 0.5)))
#' }
#' @export
aerodynamics <- function(conditions, mesh, model = c("maxwell", "dria", "cll"), fractions,
                         particles = NULL, precision = NULL, reference = NULL,
                         threads = getOption("zarn.threads"), parallel = c("local", "future"),
                         seed = NULL, row_ids = NULL, births = c("box", "hull"),
                         progress = getOption("zarn.progress", interactive()),
                         surface = FALSE) {
  call <- sys.call()
  model <- resolve_model(model, call)
  X <- check_conditions(conditions, model, call)
  m <- nrow(X)
  comp <- resolve_composition(conditions, if (missing(fractions)) NULL else fractions,
    engine_species, call)
  if (missing(mesh)) {
    stop_input("mesh", "`mesh` is missing: give the path of an STL file or a mesh from read_mesh().",
      call = call)
  }
  precision <- check_precision(precision, call)
  particles <- check_particles(particles, precision, call)
  check_flow(X, comp, call)
  warn_implausible(X, call)
  check_result_names(conditions, call)
  reference <- check_reference(reference, call)
  parallel <- resolve_choice(parallel, c("local", "future"), "parallel", call)
  births <- resolve_choice(births, c("box", "hull"), "births", call)
  births_code <- if (births == "hull") 1L else 0L
  progress <- check_progress(progress, call)
  if (!is.null(seed)) seed <- check_seed(seed, call)
  row_ids <- if (is.null(row_ids)) seq_len(m) else check_row_ids(row_ids, m, call)
  if (parallel == "future" && !requireNamespace("future.apply", quietly = TRUE)) {
    stop_input("parallel", "parallel = \"future\" needs the package future.apply.", call = call)
  }
  requested_threads <- check_threads(threads, call)
  surface <- check_surface_flag(surface, call)
  src <- mesh_for_call(mesh, call, use = if (parallel == "local") "engine",
    threads = check_threads_for(requested_threads))
  if (is.null(seed)) seed <- if (m > 0L) draw_seed_words() else c(0L, 0L)

  # The native matrix: U, Ts, Ta, yaw, pitch, first and second parameter;
  # the fractions with one column per row.
  Xn <- cbind(X[, 1:6, drop = FALSE], X[, ncol(X)])
  fractions <- t(comp)
  ref <- c(reference$point, reference$length, reference$area)
  maps <- NULL
  values <- if (m == 0L) {
    matrix(numeric(0), 0L, length(engine_columns))
  } else if (parallel == "future" && surface) {
    with_native_errors(run_engine_future(Xn, fractions, mesh_bytes(src), src$name, model,
      particles, precision, ref, seed, row_ids, requested_threads, NULL, births_code,
      surface = TRUE), call = call)
  } else if (parallel == "future") {
    with_batch_progress(progress, m, FALSE, function(tick) {
      with_native_errors(run_engine_future(Xn, fractions, mesh_bytes(src), src$name, model,
        particles, precision, ref, seed, row_ids, requested_threads, tick, births_code),
        call = call)
    })
  } else {
    # Rows x blocks are the work items the threads share.
    n <- choose_threads(requested_threads, m * engine_blocks(particles), "row", call)
    file <- src$native
    old <- set_max_threads(n)
    on.exit(set_max_threads(old), add = TRUE)
    if (surface) {
      with_native_errors(run_engine_surface_C(Xn, fractions, file, model, particles, precision,
        ref, seed, row_ids - 1L, births_code), call = call)
    } else with_batch_progress(progress, m, FALSE, function(tick) {
      with_native_errors(run_engine_C(Xn, fractions, file, model, particles, precision, ref,
        seed, row_ids - 1L, births_code, engine_reporter(tick, m, particles)), call = call)
    })
  }
  if (surface && m > 0L) {
    maps <- values$maps
    values <- values$values
  }
  colnames(values) <- engine_columns
  # Every column of `conditions` as given (identifiers, altitudes, the gas's
  # `x_` columns, ...), then the results.
  inputs <- as.data.frame(conditions, stringsAsFactors = FALSE)
  rownames(inputs) <- NULL
  out <- cbind(inputs, as.data.frame(values))
  # Where the particles were born: the hull, or the box (asked for, or the
  # fallback for a mesh whose hull has no volume).
  out$births <- c("box", "hull")[out$births + 1]
  conditions <- out
  out <- structure(out, class = c("zarn_aerodynamics", "data.frame"),
    model = model_names[model + 1L], reference = reference, seed = seed)
  if (surface) {
    if (is.null(maps)) maps <- matrix(numeric(0), 0L, length(surface_columns))
    attr(out, "surface") <- new_surface(maps, src$facets, conditions, model_names[model + 1L],
      reference)
  }
  out
}

# Particles per block of a row: each block has a random stream of its own.
engine_block_particles <- 8192

engine_blocks <- function(particles) ceiling(particles / engine_block_particles)

# The steps of the progress of `m` rows in one native call: one per block
# of a row, at most a million (then steps of equal share).
engine_progress_steps <- function(m, particles) min(m * engine_blocks(particles), 1e6)

# The native call's reporter: its steps as parts of rows, so that one row
# on many threads moves the report block by block.
engine_reporter <- function(tick, m, particles) {
  batch_reporter(tick, row_share = m / engine_progress_steps(m, particles))
}

# A column of `conditions` named like a result column would be hidden by it.
check_result_names <- function(conditions, call) {
  clash <- intersect(colnames(conditions), engine_columns)
  if (length(clash)) {
    stop_input("conditions", paste0("`conditions` has the column", if (length(clash) > 1) "s",
      " ", enumerate(backtick(clash)), ", a name of the results; rename ",
      if (length(clash) > 1) "them" else "it", "."), call = call)
  }
}

# The six species of the library and argon.
engine_species <- c("O", "O2", "N", "N2", "He", "H", "Ar")

engine_coefficients <- c("CD", "CL", "CS", "CX", "CY", "CZ", "Cl", "Cm", "Cn")

engine_columns <- c(engine_coefficients, paste0("se_", engine_coefficients), "A_ref",
  "particles", "hit_fraction", "hits_per_particle", "trapped", "seconds", "births")

check_precision <- function(precision, call) {
  if (is.null(precision)) return(0)
  if (!is.numeric(precision) || length(precision) != 1L || !is.finite(precision) ||
      precision <= 0 || precision >= 1) {
    stop_input("precision", paste0("`precision` must be NULL or one number in (0, 1), the ",
      "target relative standard error of CD; got ", describe(precision), "."), call = call)
  }
  as.double(precision)
}

check_particles <- function(particles, precision, call) {
  if (is.null(particles)) return(if (precision > 0) 1e8 else 1e6)
  if (!is_whole(particles) || length(particles) != 1L || particles < 1 || particles > 1e13) {
    stop_input("particles", paste0("`particles` must be one whole number from 1 to 1e13; got ",
      describe(particles), "."), call = call)
  }
  as.double(particles)
}

check_reference <- function(reference, call) {
  out <- list(point = c(0, 0, 0), length = 1, area = NA_real_)
  if (is.null(reference)) return(out)
  form <- paste0("NULL or a list with any of `point` (three finite numbers), `length` and ",
    "`area` (positive numbers)")
  if (!is.list(reference) || is.data.frame(reference) ||
      (length(reference) && (is.null(names(reference)) || any(names(reference) == "")))) {
    stop_input("reference", paste0("`reference` must be ", form, "; got ", describe(reference),
      "."), call = call)
  }
  unknown <- setdiff(names(reference), names(out))
  if (length(unknown)) {
    stop_input("reference", paste0("`reference` has the element", if (length(unknown) > 1) "s",
      " ", enumerate(backtick(unknown)), "; it takes `point`, `length` and `area`."),
      call = call)
  }
  p <- reference$point
  if (!is.null(p)) {
    if (!is.numeric(p) || length(p) != 3L || !all(is.finite(p))) {
      stop_input("reference", paste0("`reference$point` must be three finite numbers (mesh ",
        "units); got ", describe(p), "."), call = call)
    }
    out$point <- as.double(p)
  }
  for (name in c("length", "area")) {
    v <- reference[[name]]
    if (is.null(v)) next
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
      stop_input("reference", paste0("`reference$", name, "` must be one positive number; got ",
        describe(v), "."), call = call)
    }
    out[[name]] <- as.double(v)
  }
  out
}

# The rows in one contiguous chunk per worker of the current plan, each with
# the call's seed words and its rows' numbers in the whole batch. By default
# a worker on this machine takes its share of the cores here; the workers
# relay their progress to `tick`.
run_engine_future <- function(X, fractions, mesh_bytes, mesh_name, model, particles, precision,
                              ref, seed, row_ids, threads, tick, births = 0L, surface = FALSE) {
  m <- nrow(X)
  n_chunks <- as.integer(min(m, future::nbrOfWorkers()))
  chunk_of <- split(seq_len(m), ceiling(seq_len(m) * n_chunks / m))
  share <- max(1L, parallelly::availableCores() %/% n_chunks)
  host <- Sys.info()[["nodename"]]
  chunks <- lapply(chunk_of, function(r) {
    list(X = X[r, , drop = FALSE], fractions = fractions[, r, drop = FALSE],
      row_index = row_ids[r] - 1L)
  })
  values <- future.apply::future_lapply(chunks, engine_chunk, mesh_bytes = mesh_bytes,
    mesh_name = mesh_name, model = model, particles = particles, precision = precision, ref = ref, seed = seed,
    threads = threads, share = share, host = host, tick = tick, births = births,
    surface = surface, future.seed = FALSE, future.packages = "zarn")
  if (surface) {
    return(list(values = do.call(rbind, lapply(values, `[[`, "values")),
      maps = do.call(rbind, lapply(values, `[[`, "maps"))))
  }
  do.call(rbind, values)
}

engine_chunk <- function(chunk, mesh_bytes, mesh_name, model, particles, precision, ref, seed,
                         threads, share, host, tick, births = 0L, surface = FALSE) {
  file <- mesh_from_bytes(mesh_bytes, mesh_name)
  n <- worker_threads(threads, share, host, nrow(chunk$X) * engine_blocks(particles))
  old <- set_max_threads(n)
  on.exit(set_max_threads(old), add = TRUE)
  if (surface) {
    return(run_engine_surface_C(chunk$X, chunk$fractions, file, model, particles, precision,
      ref, seed, chunk$row_index, births))
  }
  run_engine_C(chunk$X, chunk$fractions, file, model, particles, precision, ref, seed,
    chunk$row_index, births, engine_reporter(tick, nrow(chunk$X), particles))
}

#' @rdname aerodynamics
#' @param x A result of `aerodynamics()`.
#' @param digits Digits shown by the print method.
#' @param ... Ignored.
#' @export
print.zarn_aerodynamics <- function(x, digits = 4, ...) {
  m <- nrow(x)
  cat("Aerodynamic coefficients (", attr(x, "model"), " model), ", m, " condition",
    if (m != 1) "s", "\n", sep = "")
  if (m == 0L) return(invisible(x))
  show <- data.frame(row = seq_len(m))
  for (name in c("U", "yaw", "pitch")) show[[name]] <- format(x[[name]], digits = digits)
  for (name in c("CD", "CL", "CS", "Cm")) {
    show[[name]] <- paste0(formatC(x[[name]], digits = digits, format = "f"), " \u00b1 ",
      formatC(x[[paste0("se_", name)]], digits = digits, format = "f"))
  }
  show$A_ref <- format(x$A_ref, digits = digits)
  show$particles <- format(x$particles, big.mark = ",", scientific = FALSE)
  print(show, row.names = FALSE, right = TRUE)
  cat("\u00b1: one standard error. All columns (Cl, Cn, CX, CY, CZ, hit_fraction, ...) are in",
    "the data frame.\n")
  invisible(x)
}
