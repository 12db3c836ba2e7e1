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
#'   ranges). No other column is accepted.
#' @param mesh The body: the path of an STL file (ASCII in the layout
#'   described in [read_mesh()], or binary STL), or a mesh from
#'   [read_mesh()].
#' @param model The gas-surface interaction model: `"maxwell"`, `"dria"` or
#'   `"cll"` (case is ignored), or its code 0, 1 or 2.
#' @param fractions Mole fractions of the gas species: a vector named by
#'   species (`O`, `O2`, `N`, `N2`, `He`, `H`; species not named are 0), or
#'   six unnamed values in that order. Non-negative, not all zero; only
#'   their ratios matter.
#' @param threads Number of threads (at most the runtime's thread limit,
#'   `OMP_THREAD_LIMIT`; a larger number is lowered to it with a warning of
#'   class `zarn_thread_warning`). By default the option `zarn.threads`, or
#'   if that is unset the runtime's default thread count. The runtime's
#'   setting is changed for the call only.
#' @param seeding How the random generators are seeded from R's generator:
#'   `"batch"` (default) gives each thread a generator, seeded by one draw
#'   per thread, that runs through the rows `t`, `t + T`, `t + 2T`, ... of
#'   thread `t` among `T`; `"row"` gives each row a generator of its own,
#'   seeded from two 31-bit words drawn once per call and the row's number.
#'   See Reproducibility below.
#' @param parallel `"local"` (default) runs the batch in this R process;
#'   `"future"` spreads the rows over the workers of the current
#'   [future::plan()] in contiguous chunks, one per worker (needs
#'   `seeding = "row"` and the package future.apply). Each worker then runs
#'   its chunk on `threads` threads (by default its own runtime's default):
#'   on one machine, keep workers times threads within the number of cores.
#' @param verbose If `TRUE`, the first thread prints a line "i = k (of m)"
#'   after each of its rows.
#' @param seed With `seeding = "row"`: the two seed words of the batch, whole
#'   numbers from 0 to 2147483647. By default they are drawn from R's
#'   generator (two draws of [stats::runif()]).
#' @param row_ids With `seeding = "row"`: the rows' numbers (whole numbers
#'   from 1 to 2147483647, all different) that, with `seed`, select each
#'   row's generator. By default `seq_len(nrow(conditions))`.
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
#' @return A numeric vector of drag coefficients, one per row, in row order.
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
#' @export
drag_coefficient <- function(conditions, mesh, model = c("maxwell", "dria", "cll"), fractions,
                             threads = getOption("zarn.threads"), seeding = c("batch", "row"),
                             parallel = c("local", "future"), verbose = FALSE, seed = NULL,
                             row_ids = NULL) {
  call <- sys.call()
  model <- resolve_model(model, call)
  X <- check_conditions(conditions, model, call)
  if (missing(fractions)) {
    stop_input("fractions", paste0("`fractions` is missing: give the mole fractions by species ",
      "name, for example c(O = 0.8, N2 = 0.2), or six values in the order ",
      paste(species_names, collapse = ", "), "."), call = call)
  }
  fractions <- resolve_fractions(fractions, call)
  check_flow(X, fractions, call)
  warn_implausible(X, call)
  if (missing(mesh)) {
    stop_input("mesh", "`mesh` is missing: give the path of an STL file or a mesh from read_mesh().",
      call = call)
  }
  seeding <- resolve_choice(seeding, c("batch", "row"), "seeding", call)
  parallel <- resolve_choice(parallel, c("local", "future"), "parallel", call)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose)) {
    stop_input("verbose", paste0("`verbose` must be TRUE or FALSE; got ", describe(verbose), "."),
      call = call)
  }
  m <- nrow(X)
  if (seeding == "batch") {
    for (name in c("seed", "row_ids")) {
      if (!is.null(get(name))) {
        stop_input(name, paste0(backtick(name), " is used only with seeding = \"row\"."),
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
  if (parallel == "future" && !requireNamespace("future.apply", quietly = TRUE)) {
    stop_input("parallel", "parallel = \"future\" needs the package future.apply.", call = call)
  }
  requested_threads <- check_threads(threads, call)
  src <- mesh_source(mesh, call)
  if (m == 0L) return(numeric(0))

  if (seeding == "row" && is.null(seed)) seed <- draw_seed_words()
  if (parallel == "future") {
    return(with_native_errors(
      run_rows_future(X, fractions, src$bytes, model, verbose, row_ids, seed, requested_threads),
      call = call))
  }
  # Workers of the future framework apply their own runtime's default and
  # limit; a local batch applies this session's.
  threads <- resolve_threads(requested_threads, call)
  file <- mesh_file_for(src)
  old <- set_max_threads(threads)
  on.exit(set_max_threads(old), add = TRUE)
  with_native_errors(
    if (seeding == "batch") {
      run_zarn_C(X, fractions, file, model, as.integer(verbose))
    } else {
      run_rows_C(X, fractions, file, model, as.integer(verbose), row_ids - 1L, seed)
    },
    call = call
  )
}

# Two 31-bit seed words from R's generator.
draw_seed_words <- function() as.integer(floor(stats::runif(2L) * 2147483648))

# The rows of a batch in one contiguous chunk per worker of the current plan.
# Every chunk gets the batch's seed words and its rows' numbers in the whole
# batch, so the values are those of a local run.
run_rows_future <- function(X, fractions, mesh_bytes, model, verbose, row_ids, seed, threads) {
  m <- nrow(X)
  n_chunks <- as.integer(min(m, future::nbrOfWorkers()))
  chunk_of <- split(seq_len(m), ceiling(seq_len(m) * n_chunks / m))
  chunks <- lapply(chunk_of, function(r) {
    list(X = X[r, , drop = FALSE], row_index = row_ids[r] - 1L)
  })
  values <- future.apply::future_lapply(chunks, rows_chunk, fractions = fractions,
    mesh_bytes = mesh_bytes, model = model, verbose = as.integer(verbose), seed = seed,
    threads = threads, future.seed = FALSE, future.packages = "zarn")
  unlist(values, use.names = FALSE)
}

# One chunk of a row-seeded batch, run by a worker: the mesh travels as the
# bytes of the file the library reads, so the worker needs no shared disk.
rows_chunk <- function(chunk, fractions, mesh_bytes, model, verbose, seed, threads) {
  file <- tempfile("zarn-mesh-", fileext = ".stl")
  on.exit(unlink(file), add = TRUE)
  writeBin(mesh_bytes, file)
  n <- resolve_threads(threads, NULL)
  old <- set_max_threads(n)
  on.exit(set_max_threads(old), add = TRUE)
  run_rows_C(chunk$X, fractions, file, model, verbose, chunk$row_index, seed)
}
