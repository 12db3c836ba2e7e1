# Checkpoints of row-seeded batches: a text file to which every finished row
# is appended with its inputs, so that a batch stopped by anything (an
# interrupt, a killed job, a machine going down) resumes where it stopped.
# Under row seeding a row's value depends only on the seed words, its number
# and its inputs, so the rows computed on resumption are bit for bit those
# of an uninterrupted run.
#
# Layout: three header lines
#   zarn checkpoint 1
#   seed <word 1> <word 2>
#   mesh <MD5 of the mesh in the reader's layout>
# then one line per finished row, fields separated by tabs: the row's
# number, the model code, the native inputs (U, Ts, Ta, yaw, pitch and the
# model's parameters), the six mole fractions, and the drag coefficient.
# Doubles are written in C's hexadecimal notation ("%a"), which reads back
# exactly.

checkpoint_magic <- "zarn checkpoint 1"

hex <- function(x) sprintf("%a", x)

# MD5 of the bytes the library reads.
mesh_fingerprint <- function(bytes) {
  file <- tempfile("zarn-mesh-")
  on.exit(unlink(file), add = TRUE)
  writeBin(bytes, file)
  unname(tools::md5sum(file))
}

# The text of the row lines for rows `rows` (numbers within X).
checkpoint_lines <- function(row_ids, model, X, comp, Cd) {
  fields <- c(list(as.character(row_ids), as.character(model)),
    lapply(seq_len(ncol(X)), function(j) hex(X[, j])),
    lapply(seq_len(ncol(comp)), function(j) hex(comp[, j])), list(hex(Cd)))
  paste0(do.call(paste, c(fields, sep = "\t")), "\n")
}

# Reads a checkpoint: list(seed, mesh, lines), lines being the row lines
# split into fields. A last line cut short (the writer was killed while
# writing it) is dropped and the file rewritten without it, so that later
# appends start on a line of their own.
read_checkpoint_file <- function(path, call) {
  text <- readChar(path, file.size(path), useBytes = TRUE)
  if (length(text) == 0L) text <- ""
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  complete <- nzchar(text) && endsWith(text, "\n")
  if (!complete && length(lines)) {
    lines <- lines[-length(lines)]
    tmp <- paste0(path, ".tmp")
    writeLines(lines, tmp)
    file.rename(tmp, path)
  }
  bad <- function(why) {
    stop_input("checkpoint", paste0("`checkpoint`: the file ", quote_text(path),
      " is not a checkpoint of zarn (", why, "); give another file name, or remove it."),
      call = call)
  }
  if (length(lines) < 3L || lines[1] != checkpoint_magic) bad("its first line differs")
  seed <- suppressWarnings(as.integer(strsplit(sub("^seed ", "", lines[2]), " ")[[1]]))
  if (!startsWith(lines[2], "seed ") || length(seed) != 2L || anyNA(seed)) bad("no seed line")
  if (!startsWith(lines[3], "mesh ")) bad("no mesh line")
  list(seed = seed, mesh = sub("^mesh ", "", lines[3]),
    rows = strsplit(lines[-(1:3)], "\t", fixed = TRUE))
}

# Opens the checkpoint of a batch: creates the file, or reads the rows it
# holds and checks that they belong to this batch. Returns list(seed, done,
# values, append), `done` being the rows of the batch (numbers within X)
# already finished, `values` their drag coefficients and `append(rows,
# values)` the writer of further rows.
open_checkpoint <- function(path, seed, seed_given, mesh_md5, model, X, comp, row_ids, call) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop_input("checkpoint", paste0("`checkpoint` must be the name of a file (one string); got ",
      describe(path), "."), call = call)
  }
  done <- integer(0)
  values <- numeric(0)
  if (file.exists(path) && file.size(path) > 0) {
    old <- read_checkpoint_file(path, call)
    if (seed_given && !identical(old$seed, seed)) {
      stop_input("checkpoint", paste0("`checkpoint`: the file ", quote_text(path),
        " holds rows computed with the seed words ", paste(old$seed, collapse = " "),
        ", not with `seed` = c(", paste(seed, collapse = ", "), "); resume with the same ",
        "seed (or seed = NULL to take the file's), or use another file."), call = call)
    }
    seed <- old$seed
    if (!identical(old$mesh, mesh_md5)) {
      stop_input("checkpoint", paste0("`checkpoint`: the file ", quote_text(path),
        " holds rows computed with another mesh (MD5 ", old$mesh, ", this one's is ", mesh_md5,
        "); use another file."), call = call)
    }
    width <- 2L + ncol(X) + ncol(comp) + 1L
    fields <- old$rows
    ok <- lengths(fields) == width
    if (!all(ok)) {
      stop_input("checkpoint", paste0("`checkpoint`: the file ", quote_text(path),
        " has damaged lines (", enumerate(which(!ok) + 3L), "); use another file."),
        call = call)
    }
    if (length(fields)) {
      tab <- matrix(unlist(fields, use.names = FALSE), ncol = width, byrow = TRUE)
      at <- match(as.integer(tab[, 1]), row_ids)
      keep <- !is.na(at) & !duplicated(tab[, 1])
      tab <- tab[keep, , drop = FALSE]
      at <- at[keep]
      now <- matrix(c(rep_len(as.character(model), nrow(X)), hex(X), hex(comp)),
        nrow = nrow(X))[at, , drop = FALSE]
      differs <- which(rowSums(now != tab[, 2:(width - 1L), drop = FALSE]) > 0)
      if (length(differs)) {
        ids <- sort(as.integer(tab[differs, 1]))
        stop_input("checkpoint", paste0("`checkpoint`: the file ", quote_text(path),
          " holds row", if (length(ids) > 1) "s", " ", enumerate(ids), " with other inputs ",
          "(conditions, model or fractions) than this call; use another file."),
          rows = at[differs], call = call)
      }
      done <- at
      values <- as.numeric(tab[, width])
    }
  } else {
    header <- c(checkpoint_magic, paste("seed", seed[1], seed[2]), paste("mesh", mesh_md5))
    tryCatch(writeLines(header, path), error = function(e) {
      stop_input("checkpoint", paste0("`checkpoint`: cannot write the file ", quote_text(path),
        " (", conditionMessage(e), ")."), call = call)
    }, warning = function(w) {
      stop_input("checkpoint", paste0("`checkpoint`: cannot write the file ", quote_text(path),
        " (", conditionMessage(w), ")."), call = call)
    })
  }
  append <- function(rows, Cd) {
    cat(checkpoint_lines(row_ids[rows], rep_len(model, nrow(X))[rows], X[rows, , drop = FALSE],
      comp[rows, , drop = FALSE], Cd), file = path, sep = "", append = TRUE)
  }
  list(seed = seed, done = done, values = values, append = append)
}

#' Read the rows of checkpoint files
#'
#' Reads the rows that runs of [drag_coefficient()] with `checkpoint` have
#' finished, for example the files of the jobs of a design split with
#' [split_design()].
#'
#' @param files Paths of checkpoint files.
#' @return A data frame with one row per finished row and the columns
#'   `row_id` (the row's number in the whole design) and `Cd`, ordered by
#'   `row_id`; a row found in several files is listed once.
#' @examples
#' cube <- system.file("extdata", "cube.stl", package = "zarn")
#' leo <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = c(0, 0.3), pitch = 0, epsilon = 0)
#' file <- tempfile(fileext = ".zcp")
#' Cd <- drag_coefficient(leo, cube, "maxwell", c(O = 1), threads = 1, seeding = "row",
#'   seed = c(1, 2), checkpoint = file, progress = FALSE)
#' read_checkpoint(file)
#' unlink(file)
#' @export
read_checkpoint <- function(files) {
  call <- sys.call()
  if (!is.character(files) || anyNA(files) || !all(file.exists(files))) {
    stop_input("files", "`files` must name existing checkpoint files.", call = call)
  }
  rows <- unlist(lapply(files, function(f) read_checkpoint_file(f, call)$rows),
    recursive = FALSE)
  id <- as.integer(vapply(rows, `[`, "", 1L))
  Cd <- as.numeric(vapply(rows, function(r) r[length(r)], ""))
  keep <- !duplicated(id)
  out <- data.frame(row_id = id[keep], Cd = Cd[keep])
  out <- out[order(out$row_id), , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' Split a design into jobs
#'
#' Splits the rows of a design into contiguous blocks of about equal size,
#' one per job of a batch scheduler. Run each job with
#' [drag_coefficient()] under `seeding = "row"`, the same `seed` in every
#' job and the job's row numbers as `row_ids`: each row then gets exactly
#' the value it gets in one run of the whole design. Give each job a
#' `checkpoint` file of its own, so that a job that is stopped resumes
#' where it stopped; [read_checkpoint()] gathers the results.
#'
#' @param design A data frame or matrix of conditions, or the number of its
#'   rows.
#' @param jobs Number of jobs (at most the number of rows).
#' @param rows_per_job Alternatively, the largest number of rows per job.
#' @return A list of integer vectors, the row numbers of each job.
#' @examples
#' ids <- split_design(10, jobs = 3)
#' ids
#' # Job j of a scheduler array would then run
#' # drag_coefficient(design[ids[[j]], ], mesh, "maxwell", fr, seeding = "row",
#' #   seed = c(11, 12), row_ids = ids[[j]], checkpoint = sprintf("job-%d.zcp", j))
#' @export
split_design <- function(design, jobs = NULL, rows_per_job = NULL) {
  call <- sys.call()
  m <- if (is.data.frame(design) || is.matrix(design)) nrow(design) else design
  if (!is_whole(m) || length(m) != 1L || m < 0) {
    stop_input("design", paste0("`design` must be a data frame, a matrix or a number of rows; ",
      "got ", describe(design), "."), call = call)
  }
  if (is.null(jobs) == is.null(rows_per_job)) {
    stop_input("jobs", "give either `jobs` or `rows_per_job`.", call = call)
  }
  if (!is.null(rows_per_job)) {
    if (!is_whole(rows_per_job) || length(rows_per_job) != 1L || rows_per_job < 1) {
      stop_input("rows_per_job", paste0("`rows_per_job` must be one whole number of at least ",
        "1; got ", describe(rows_per_job), "."), call = call)
    }
    jobs <- ceiling(m / rows_per_job)
  } else if (!is_whole(jobs) || length(jobs) != 1L || jobs < 1) {
    stop_input("jobs", paste0("`jobs` must be one whole number of at least 1; got ",
      describe(jobs), "."), call = call)
  }
  jobs <- min(jobs, m)
  if (m == 0) return(list())
  unname(split(seq_len(m), ceiling(seq_len(m) * jobs / m)))
}
