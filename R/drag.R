#' Drag coefficients of a body in free-molecular flow
#'
#' Runs one test-particle Monte Carlo sample of 1,000,000 particles per row
#' of `conditions` and returns the drag coefficients.
#'
#' @param conditions A data frame or numeric matrix with one row per sample
#'   and named columns (in any order): `U`, the speed of the flow relative
#'   to the body (m/s, positive); `Ts`, the surface temperature (K,
#'   positive); `Ta`, the atmospheric temperature (K, positive); `yaw` and
#'   `pitch`, the flow angles (radians); and the parameters of the model:
#'   `epsilon` for `"maxwell"`, `alpha` for `"dria"`, `alpha_n` and
#'   `sigma_t` for `"cll"` (see [zarn-package] for their meaning and
#'   ranges). Other columns (an identifier, the altitude, ...) are not
#'   simulated; they come back unchanged with `details = TRUE`. Columns
#'   `x_O`, `x_O2`, `x_N`, `x_N2`, `x_He`, `x_H` give the gas of each row
#'   instead of `fractions`.
#' @param mesh The body: the path of a mesh file (any format
#'   [read_mesh()] reads, checked as it checks one), or a mesh from
#'   [read_mesh()] or [mesh_from_arrays()]. Every row of the call reads
#'   one copy of it, made when the call starts. A mesh from
#'   [prepare_mesh()] keeps the call's set-up for later calls on it.
#' @param model The gas-surface interaction model: `"maxwell"`, `"dria"` or
#'   `"cll"` (case is ignored), or its code 0, 1 or 2. With `details =
#'   TRUE` it may be given per row instead, as a column `model` of
#'   `conditions` (each row then needs the parameters of its own model;
#'   the others may be `NA`).
#' @param fractions Mole fractions of the gas species: a vector named by
#'   species (`O`, `O2`, `N`, `N2`, `He`, `H`; species not named are 0), or
#'   six unnamed values in that order, for every row; or a matrix with one
#'   row per condition and columns named by species (or six in that order).
#'   Non-negative, not all zero; only their ratios matter. Leave it out when
#'   `conditions` has `x_` columns. Rows of one composition run in one
#'   native batch; under batch seeding each batch seeds its own generators,
#'   so the grouping decides which generator a row uses (under row seeding
#'   it changes nothing).
#' @param threads Number of threads (at most the runtime's thread limit,
#'   `OMP_THREAD_LIMIT`; a larger number is lowered to it with a warning of
#'   class `zarn_thread_warning`; a number above the cores available gets a
#'   warning of that class too). By default the option `zarn.threads`, or
#'   if that is unset the cores available to the session
#'   ([parallelly::availableCores()], which respects cgroups, schedulers
#'   and future workers), no more than the runtime's default thread count
#'   (`OMP_NUM_THREADS`) and the number of rows. No more threads start
#'   than there are rows (under batch seeding a larger request still sets
#'   the number of generators drawn from R's generator). The runtime's
#'   setting is changed for the call only.
#' @param seeding How the random generators are seeded from R's generator:
#'   `"batch"` (default) gives each thread a generator, seeded by one draw
#'   per thread, that runs through the rows `t`, `t + T`, `t + 2T`, ... of
#'   thread `t` among `T`; `"row"` gives each row a generator of its own,
#'   seeded from two 31-bit words drawn once per call and the row's number.
#'   See Reproducibility below.
#' @param parallel `"local"` (default) runs the batch in this R process;
#'   `"future"` spreads the rows over the workers of the current
#'   [future::plan()] in contiguous chunks of `chunk_size` rows (needs
#'   `seeding = "row"` and the package future). Each worker runs its chunk
#'   on `threads` threads; by default a worker on this machine takes its
#'   share of the cores available here (cores divided by workers) and a
#'   worker elsewhere the cores available to it.
#' @param verbose If `TRUE`, the first thread prints a line "i = k (of m)"
#'   after each of its rows.
#' @param seed With `seeding = "row"`: the two seed words of the batch, whole
#'   numbers from 0 to 2147483647. By default they are drawn from R's
#'   generator (two draws of [stats::runif()]).
#' @param row_ids With `seeding = "row"`: the rows' numbers (whole numbers
#'   from 1 to 2147483647, all different) that, with `seed`, select each
#'   row's generator. By default `seq_len(nrow(conditions))`.
#' @param progress If `TRUE`, one report for the whole batch (rows done,
#'   time elapsed, time left) through progressr, with the handlers of the
#'   option `progressr.handlers` or, if unset, [handler_zarn()]. Under
#'   `parallel = "future"` the workers relay their progress. By default the
#'   option `zarn.progress`, or if that is unset `interactive()`.
#' @param checkpoint With `seeding = "row"`: the name of a file to which
#'   every finished row is appended with its inputs and the seed words. A
#'   call with an existing file skips the rows it holds and computes the
#'   others, which gives exactly the values of an uninterrupted run; a file
#'   of other inputs, seed words or mesh is refused. With `seed = NULL` the
#'   file's seed words are used. Under `parallel = "future"` rows are
#'   written as their chunks finish. See [split_design()] and
#'   [read_checkpoint()].
#' @param details If `TRUE`, a data frame instead of the vector: every
#'   column of `conditions` as given, `Cd`, `projected_area` (the reference
#'   area the coefficient is referred to, in the mesh's length unit squared)
#'   and `mean_mass` (the gas's mean molecular mass, kg), so that a
#'   coefficient can be referred to another area: `Cd * projected_area /
#'   A`.
#' @param chunk_size With `parallel = "future"`: rows per chunk. By default
#'   about four chunks per worker, so that faster workers take more chunks
#'   (with a plan of unlimited workers, chunks of 100 rows).
#'
#' @section Reproducibility:
#' Results are reproducible bit for bit: the same state of R's generator
#' (see [set.seed()]), the same inputs and, under the default batch
#' seeding, **the same thread count** give the same values. Under batch
#' seeding a row's value depends on the thread count, since the thread
#' count decides which rows share a generator and in which order they draw
#' from it; change `threads` and the values change (within the Monte Carlo
#' noise). Under row seeding a row's value depends only on `seed`, its row
#' number and its inputs: not on the thread count, nor on how a batch is
#' split into calls or over workers. To split a batch under row seeding,
#' pass every part the same `seed` and the rows' numbers in the whole batch
#' as `row_ids`.
#'
#' A batch of zero rows returns `numeric(0)` without drawing from R's
#' generator.
#'
#' @section Errors and interrupts:
#' Every argument is checked before the simulation starts; a bad argument
#' raises an error of class `zarn_input_error` whose message names the
#' argument, the offending rows and what is expected, and whose fields
#' `argument` and `rows` hold the same. A failure inside the simulation (for
#' example a cell of the search grid with more than 4,999 facet entries)
#' raises an error of class `zarn_native_error` with the library's message.
#' A user interrupt (Ctrl-C, or SIGINT) stops the batch within about a
#' second and signals R's `interrupt` condition; memory is released and the
#' thread setting restored, and the session goes on.
#'
#' @return A numeric vector of drag coefficients, one per row, in row order,
#'   or with `details = TRUE` the data frame described there.
#'   The coefficient is referred to the dynamic pressure of the flow and the
#'   body's projected area ([projected_area()]).
#' @seealso [zarn-package] for the models, [read_mesh()] for meshes.
#' @examples
#' cube <- system.file("extdata", "cube.stl", package = "zarn")
#' leo <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0)
#' set.seed(1)
#' drag_coefficient(leo, cube, "maxwell", fractions = c(O = 0.8, N2 = 0.2), threads = 1)
#' \donttest{
#' # Row seeding: the same values whatever the thread count.
#' set.seed(1)
#' drag_coefficient(rbind(leo, leo), cube, "maxwell", c(O = 0.8, N2 = 0.2),
#'   seeding = "row")
#' }
#' # Inputs are checked before anything runs:
#' try(drag_coefficient(transform(leo, epsilon = 1.5), cube, "maxwell", c(O = 1)))
#' # The inputs with the value, the reference area and the mean molecular mass:
#' set.seed(1)
#' drag_coefficient(transform(leo, id = "a"), cube, "maxwell", c(O = 0.8, N2 = 0.2),
#'   threads = 1, details = TRUE, progress = FALSE)
#' @export
drag_coefficient <- function(conditions, mesh, model = c("maxwell", "dria", "cll"), fractions,
                             threads = getOption("zarn.threads"), seeding = c("batch", "row"),
                             parallel = c("local", "future"), verbose = FALSE, seed = NULL,
                             row_ids = NULL, progress = getOption("zarn.progress", interactive()),
                             checkpoint = NULL, details = FALSE, chunk_size = NULL) {
  call <- sys.call()
  details <- check_flag(details, "details", call)
  if ("model" %in% colnames(conditions)) {
    if (!details) {
      stop_input("conditions", paste0("`conditions` has a `model` column: a model per row needs ",
        "details = TRUE, whose result shows the model of each row."), call = call)
    }
    if (!missing(model)) {
      stop_input("model", paste0("the model is given twice: by `model` and by the column ",
        "`model` of `conditions`; give one of them."), call = call)
    }
    rowwise <- check_conditions_by_model(conditions, call)
    model <- rowwise$model
    X <- rowwise$X
  } else {
    model <- resolve_model(model, call)
    X <- check_conditions(conditions, model, call)
  }
  comp <- resolve_composition(conditions, if (missing(fractions)) NULL else fractions,
    gas_species, call)
  check_flow(X, comp, call)
  warn_implausible(X, call)
  if (missing(mesh)) {
    stop_input("mesh", "`mesh` is missing: give the path of an STL file or a mesh from read_mesh().",
      call = call)
  }
  seeding <- resolve_choice(seeding, c("batch", "row"), "seeding", call)
  parallel <- resolve_choice(parallel, c("local", "future"), "parallel", call)
  verbose <- check_flag(verbose, "verbose", call)
  progress <- check_progress(progress, call)
  m <- nrow(X)
  seed_given <- !is.null(seed)
  if (seeding == "batch") {
    for (name in c("seed", "row_ids", "checkpoint")) {
      if (!is.null(get(name))) {
        why <- if (name == "checkpoint") paste0(": under batch seeding a row's value depends ",
          "on the rows computed with it, so a resumed batch would differ") else ""
        stop_input(name, paste0(backtick(name), " is used only with seeding = \"row\"", why, "."),
          call = call)
      }
    }
    if (parallel == "future") {
      stop_input("parallel", paste0("parallel = \"future\" needs seeding = \"row\": under batch ",
        "seeding the values depend on how rows are shared among threads."), call = call)
    }
  } else {
    if (!is.null(seed)) seed <- check_seed(seed, call)
    row_ids <- if (is.null(row_ids)) seq_len(m) else check_row_ids(row_ids, m, call)
  }
  if (parallel == "future" && !requireNamespace("future", quietly = TRUE)) {
    stop_input("parallel", "parallel = \"future\" needs the package future.", call = call)
  }
  if (!is.null(chunk_size)) {
    if (parallel != "future") {
      stop_input("chunk_size", "`chunk_size` is used only with parallel = \"future\".", call = call)
    }
    if (!is_whole(chunk_size) || length(chunk_size) != 1L || chunk_size < 1) {
      stop_input("chunk_size", paste0("`chunk_size` must be one whole number of at least 1; got ",
        describe(chunk_size), "."), call = call)
    }
  }
  requested_threads <- check_threads(threads, call)
  src <- mesh_for_call(mesh, call, use = if (parallel == "local") "library",
    threads = check_threads_for(requested_threads))
  if (m == 0L) return(if (details) batch_details(conditions, numeric(0), comp, NULL) else numeric(0))

  if (seeding == "row" && is.null(seed)) seed <- draw_seed_words()
  Cd <- rep(NA_real_, m)
  todo <- seq_len(m)
  on_rows <- NULL
  if (!is.null(checkpoint)) {
    ck <- open_checkpoint(checkpoint, seed, seed_given, mesh_fingerprint(mesh_bytes(src)), model, X,
      comp, row_ids, call)
    seed <- ck$seed
    Cd[ck$done] <- ck$values
    todo <- setdiff(todo, ck$done)
    on_rows <- ck$append
  }
  if (length(todo)) {
    if (parallel == "future") {
      Cd[todo] <- with_batch_progress(progress, length(todo), verbose, function(tick) {
        with_native_errors(run_rows_future(X, comp, todo, mesh_bytes(src), src$name, model,
          verbose, row_ids, seed, requested_threads, chunk_size, tick, on_rows), call = call)
      })
    } else {
      n <- choose_threads(requested_threads, m, seeding, call)
      # The set-up (built while the other rows wait) and the projected areas
      # may use every thread the call could have had, also those its rows
      # leave idle; no value depends on it.
      old_setup <- set_setup_threads(setup_threads_for(requested_threads, n))
      on.exit(set_setup_threads(old_setup), add = TRUE)
      old <- set_max_threads(n)
      on.exit(set_max_threads(old), add = TRUE)
      Cd[todo] <- with_batch_progress(progress, length(todo), verbose, function(tick) {
        with_native_errors(run_rows_local(X, comp, todo, src$native, model, verbose,
          if (seeding == "row") row_ids, seed, tick, on_rows), call = call)
      })
    }
  }
  if (!details) return(Cd)
  batch_details(conditions, Cd, comp, src$facets)
}

# The threads a prepared mesh's table is compared on before a local call:
# as many as its set-up may use (the request within the thread limit, or
# the cores available); no value depends on it.
check_threads_for <- function(requested) {
  if (!is.null(requested)) return(as.integer(min(requested, get_thread_limit())))
  as.integer(max(1L, min(parallelly::availableCores(), get_max_threads(), get_thread_limit())))
}

# The threads of a local batch's set-up: the request, or by default the
# cores choose_threads() would give a batch of as many rows as cores.
setup_threads_for <- function(requested, n) {
  if (!is.null(requested)) return(as.integer(n))
  as.integer(max(n, min(parallelly::availableCores(), get_max_threads(), get_thread_limit())))
}

check_flag <- function(x, name, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_input(name, paste0(backtick(name), " must be TRUE or FALSE; got ", describe(x), "."),
      call = call)
  }
  x
}

# The thread count of a local batch: the request, or by default the cores
# available to this process (parallelly::availableCores(), which respects
# cgroups, schedulers and the workers of a future plan), no more than the
# runtime's default (OMP_NUM_THREADS) and the rows. Under batch seeding a
# request is kept as the number of generators, since it decides how many
# draws the call takes from R's generator and which generator a row uses,
# but no more threads start than there are rows; under row seeding it is
# lowered to the rows, which changes no value. Threads that would start
# beyond the cores get a warning.
choose_threads <- function(requested, m, seeding, call) {
  cores <- parallelly::availableCores()
  if (is.null(requested)) {
    return(as.integer(max(1L, min(cores, get_max_threads(), get_thread_limit(), m))))
  }
  n <- resolve_threads(requested, call)
  if (min(n, m) > cores) {
    warning(zarn_thread_warning(paste0("`threads` = ", requested, " starts ", min(n, m),
      " threads on the ", cores, " cores available (parallelly::availableCores()): the ",
      "threads share the cores and the batch gets no faster."), call = call))
  }
  if (seeding == "row") n <- min(n, m)
  as.integer(n)
}

# The rows `todo` of a local batch on `mesh` (a path or mesh_for_call()'s
# `native` mesh), one native call per composition. Under
# batch seeding each call seeds its thread generators from R's generator, so
# the grouping decides which generator a row uses; under row seeding
# (`row_ids` given) it changes nothing.
run_rows_local <- function(X, comp, todo, mesh, model, verbose, row_ids, seed, tick, on_rows) {
  out <- numeric(length(todo))
  model <- rep_len(model, nrow(X))
  for (g in composition_groups(cbind(model[todo], comp[todo, , drop = FALSE]))) {
    rows <- todo[g]
    report <- batch_reporter(tick, if (!is.null(on_rows)) function(r, v) on_rows(rows[r], v))
    out[g] <- run_batch_native(X[rows, , drop = FALSE], comp[rows[1], ], mesh, model[rows[1]],
      as.integer(verbose), if (!is.null(row_ids)) row_ids[rows] - 1L, seed, report)
  }
  out
}

# The native input matrix of a table with a `model` column: every row
# checked against its own model, in the CLL layout of seven columns (under
# the other models the second parameter column repeats the first, which the
# library does not read). Returns list(model = codes per row, X).
check_conditions_by_model <- function(conditions, call) {
  m <- nrow(conditions)
  given <- if (is.data.frame(conditions)) conditions[["model"]] else conditions[, "model"]
  if (is.factor(given)) given <- as.character(given)
  values <- unique(given)
  codes <- integer(length(values))
  for (k in seq_along(values)) {
    codes[k] <- tryCatch(resolve_model(values[[k]], call), zarn_input_error = function(e) {
      bad <- which(given %in% values[k])
      stop_input("conditions", paste0("`conditions$model`: ", sub("^`model` ", "each model ",
        conditionMessage(e)), " (", rows_phrase(bad), ")"), rows = bad, call = call)
    })
  }
  code <- codes[match(given, values)]
  X <- matrix(NA_real_, nrow = m, ncol = 7L,
    dimnames = list(NULL, c(names(input_columns), "param1", "param2")))
  all_params <- unique(unlist(lapply(model_parameters, names)))
  for (c0 in unique(code)) {
    rows <- which(code == c0)
    keep <- setdiff(colnames(conditions),
      c("model", setdiff(all_params, names(model_parameters[[c0 + 1L]]))))
    part <- conditions[rows, keep, drop = FALSE]
    Xg <- tryCatch(check_conditions(part, c0, call), zarn_input_error = function(e) {
      if (is.null(e$rows)) stop(e)
      # The check counted the rows of this model only: name them as rows of
      # the whole table.
      e$message <- sub(rows_phrase(e$rows), rows_phrase(rows[e$rows]), e$message, fixed = TRUE)
      e$rows <- rows[e$rows]
      stop(e)
    })
    X[rows, 1:6] <- Xg[, 1:6]
    X[rows, 7] <- Xg[, ncol(Xg)]
  }
  list(model = code, X = X)
}

# The results with their inputs: every column of `conditions` as given, the
# drag coefficient, the reference area it is referred to and the gas's mean
# molecular mass.
batch_details <- function(conditions, Cd, comp, facets) {
  out <- as.data.frame(conditions, stringsAsFactors = FALSE)
  rownames(out) <- NULL
  out$Cd <- Cd
  area <- numeric(length(Cd))
  if (length(Cd)) {
    U <- as.double(out$U)
    yaw <- as.double(out$yaw)
    pitch <- as.double(out$pitch)
    key <- paste(sprintf("%a", U), sprintf("%a", yaw), sprintf("%a", pitch))
    first <- !duplicated(key)
    area <- native_reference_area(facets, U[first], yaw[first], pitch[first])[
      match(key, key[first])]
  }
  out$projected_area <- area
  out$mean_mass <- mean_molecular_mass(comp)
  out
}

# Two 31-bit seed words from R's generator.
draw_seed_words <- function() as.integer(floor(stats::runif(2L) * 2147483648))

# The rows `todo` of a row-seeded batch over the workers of the current
# plan, in chunks of `chunk_size` rows (by default about four per worker, so
# that faster workers take more chunks). Every chunk gets the batch's seed
# words and its rows' numbers in the whole batch, so the values are those of
# a local run. Chunks are collected as they finish and handed to `on_rows`.
run_rows_future <- function(X, comp, todo, mesh_bytes, mesh_name, model, verbose, row_ids, seed,
                            threads, chunk_size, tick, on_rows) {
  n <- length(todo)
  workers <- future::nbrOfWorkers()
  if (is.null(chunk_size)) {
    chunk_size <- if (is.finite(workers)) ceiling(n / (4 * workers)) else min(n, 100)
  }
  chunks <- unname(split(seq_len(n), ceiling(seq_len(n) / chunk_size)))
  busy <- if (is.finite(workers)) min(workers, length(chunks)) else length(chunks)
  share <- max(1L, parallelly::availableCores() %/% busy)
  host <- Sys.info()[["nodename"]]
  fun <- rows_chunk
  model <- rep_len(model, nrow(X))
  out <- numeric(n)
  pending <- list()
  collect <- function(wait) {
    for (k in names(pending)) {
      f <- pending[[k]]$future
      if (!wait && !future::resolved(f)) next
      idx <- pending[[k]]$idx
      out[idx] <<- future::value(f)
      if (!is.null(on_rows)) on_rows(todo[idx], out[idx])
      pending[[k]] <<- NULL
    }
  }
  for (k in seq_along(chunks)) {
    idx <- chunks[[k]]
    rows <- todo[idx]
    chunk <- list(X = X[rows, , drop = FALSE], comp = comp[rows, , drop = FALSE],
      row_index = row_ids[rows] - 1L, model = model[rows])
    f <- future::future(fun(chunk, mesh_bytes, mesh_name, verbose, seed, threads, share, host,
      tick), seed = FALSE, packages = "zarn",
      globals = list(fun = fun, chunk = chunk, mesh_bytes = mesh_bytes, mesh_name = mesh_name,
        verbose = as.integer(verbose), seed = seed, threads = threads, share = share,
        host = host, tick = tick))
    pending[[as.character(k)]] <- list(future = f, idx = idx)
    collect(FALSE)
  }
  collect(TRUE)
  out
}

# One chunk of a row-seeded batch, run by a worker: the mesh travels as the
# canonical bytes the library's reader reads, so the worker needs no shared
# disk.
# By default a worker on the session's machine takes its share of the
# session's cores, and a worker elsewhere the cores available to it.
rows_chunk <- function(chunk, mesh_bytes, mesh_name, verbose, seed, threads, share, host, tick) {
  mesh <- mesh_from_bytes(mesh_bytes, mesh_name)
  n <- worker_threads(threads, share, host, nrow(chunk$X))
  old <- set_max_threads(n)
  on.exit(set_max_threads(old), add = TRUE)
  run_rows_local(chunk$X, chunk$comp, seq_len(nrow(chunk$X)), mesh, chunk$model, verbose,
    chunk$row_index + 1L, seed, tick, NULL)
}

# The thread count of a future worker for `items` pieces of work: the
# request, or by default its share of the session's cores when it runs on
# the session's machine (`host`), or the cores available to it elsewhere; no
# more than the pieces of work.
worker_threads <- function(threads, share, host, items) {
  n <- if (!is.null(threads)) {
    resolve_threads(threads, NULL)
  } else if (identical(Sys.info()[["nodename"]], host)) {
    min(share, get_thread_limit())
  } else {
    min(parallelly::availableCores(), get_max_threads(), get_thread_limit())
  }
  as.integer(max(1L, min(n, items)))
}
