# The team of threads of a batch, in real R processes under a timeout: a
# forked child of a session that ran a threaded batch (parallel::mclapply,
# future's multicore plan) finishes with the values of the parent's run, and
# a thread count the system cannot start is an R error after which the
# session goes on.

# Runs `code` with Rscript under `shell` (commands run first in the same
# shell, e.g. a ulimit) and a timeout; returns the output lines and the
# exit status. `user` runs it as another user (through setpriv).
run_in_shell <- function(code, shell = "", seconds = 120, user = NULL) {
  dir <- tempfile("zarn-team-", tmpdir = "/tmp")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  Sys.chmod(dir, "0755")
  script <- file.path(dir, "run.R")
  writeLines(code, script)
  Sys.chmod(script, "0644")
  command <- paste0(if (nzchar(shell)) paste0(shell, "; "), "exec timeout ", seconds, " ", shQuote(rscript()), " ",
    shQuote(script))
  args <- c("-c", command)
  program <- "bash"
  if (!is.null(user)) {
    args <- c(paste0("--reuid=", user), paste0("--regid=", user), "--clear-groups",
      "env", "HOME=/tmp", "TMPDIR=/tmp", "bash", args)
    program <- "setpriv"
  }
  res <- processx::run(program, args, env = c("current", R_LIBS = lib_env()),
    error_on_status = FALSE, timeout = seconds + 30)
  list(out = c(strsplit(res$stdout, "\n")[[1]], strsplit(res$stderr, "\n")[[1]]),
    status = res$status)
}

script_head <- c(
  "suppressPackageStartupMessages(library(zarn))",
  "cube <- system.file('extdata', 'cube.stl', package = 'zarn')",
  "d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = (0:5) / 10, pitch = 0, epsilon = 0.2)",
  "cd <- function(threads, ...) { set.seed(5); drag_coefficient(d, cube, fractions = c(O = 0.8, N2 = 0.2), threads = threads, ...) }",
  "cat('started\\n')"
)

test_that("a forked child of a threaded session gives the parent's values and never hangs", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if_not_installed("future")
  res <- run_in_shell(c(script_head,
    "parent <- cd(4)",
    "rows <- cd(4, seeding = 'row', seed = c(3, 4))",
    "kids <- parallel::mclapply(1:2, function(i) c(cd(4), cd(4)), mc.cores = 2)",
    "cat('mclapply', all(vapply(kids, identical, NA, c(parent, parent))), '\\n')",
    "options(future.rng.onMisuse = 'ignore')",
    "future::plan(future::multicore, workers = 2)",
    "f <- future::value(future::future(cd(4), seed = NULL))",
    "cat('multicore', identical(f, parent), '\\n')",
    "g <- cd(4, seeding = 'row', seed = c(3, 4), parallel = 'future')",
    "cat('row seeding over multicore', identical(g, rows), '\\n')",
    "future::plan(future::sequential)",
    "cat('parent again', identical(cd(4), parent), '\\n')",
    "aero <- function() aerodynamics(d[1:2, ], cube, 'maxwell', c(O = 0.8, N2 = 0.2), particles = 40000, seed = c(5, 6), threads = 4)$CD",
    "ae <- aero()",
    "kids <- parallel::mclapply(1:2, function(i) aero(), mc.cores = 2)",
    "cat('engine under mclapply', all(vapply(kids, identical, NA, ae)), '\\n')"
  ))
  out <- paste(res$out, collapse = "\n")
  expect_equal(res$status, 0, info = out)
  for (line in c("mclapply TRUE", "multicore TRUE", "row seeding over multicore TRUE",
                 "parent again TRUE", "engine under mclapply TRUE")) {
    expect_true(paste0(line, " ") %in% res$out, info = out)
  }
  # One notice per child process: two batches in each mclapply child.
  notices <- grep("^zarn: in a forked process", res$out)
  expect_gte(length(notices), 2)
  expect_lte(length(notices), 5)
})

test_that("a forked child builds the engine's threaded set-up and gives the parent's values", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  # The sphere's set-up (frames, hierarchy, exit certificates) is built on
  # threads of the call: in the parent after a threaded batch, and in forked
  # children of it.
  res <- run_in_shell(c(script_head,
    "invisible(cd(4))",
    "sphere <- system.file('extdata', 'sphere.stl', package = 'zarn')",
    "sph <- function() aerodynamics(d[1, ], sphere, 'maxwell', c(O = 1), particles = 800000, seed = c(7, 8), threads = 4)$CD",
    "se <- sph()",
    "kids <- parallel::mclapply(1:2, function(i) sph(), mc.cores = 2)",
    "cat('threaded engine set-up under mclapply', all(vapply(kids, identical, NA, se)), '\\n')"
  ))
  out <- paste(res$out, collapse = "\n")
  expect_equal(res$status, 0, info = out)
  expect_true("threaded engine set-up under mclapply TRUE " %in% res$out, info = out)
})

# Each case asks for 300 threads under a limit the system enforces, then
# runs a batch on 2 threads in the same session. drag_coefficient() starts
# no more threads than rows, so the request goes to the library's own entry,
# whose team is the runtime's thread count whatever the rows.
limited_batch <- c(script_head,
  "X <- cbind(7500, 300, 1000, 0, 0, 0.2)",
  "e <- tryCatch({ zarn:::set_max_threads(300); zarn:::run_zarn_C(X, c(0.8, 0, 0, 0.2, 0, 0), cube, 0L); 'no error' },",
  "  error = function(e) conditionMessage(e))",
  "cat('error:', e, '\\n')",
  "cat('after', all(is.finite(cd(2))), '\\n')")

check_limited <- function(res) {
  out <- paste(res$out, collapse = "\n")
  expect_equal(res$status, 0, info = out)
  expect_true(any(grepl(paste0("^error: cannot start 300 threads for the batch: the system ",
    "refused thread [0-9]+ \\(.+\\); a limit on processes or memory is reached, run with ",
    "fewer threads"), res$out)), info = out)
  expect_true("after TRUE " %in% res$out, info = out)
}

test_that("forked children read their parent's kept set-ups and give the parent's values", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  # The engine's rows run enough particles a facet on the sphere for exit
  # certificates built as particles first leave their facets: the parent
  # builds some, the children go on building others in their own copies.
  res <- run_in_shell(c(script_head,
    "p <- prepare_mesh(read_mesh(system.file('extdata', 'sphere.stl', package = 'zarn')))",
    "dr <- function() drag_coefficient(d[1:2, ], p, fractions = c(O = 0.8, N2 = 0.2), threads = 2, seeding = 'row', seed = c(3, 4))",
    "ae <- function(n = 150000) aerodynamics(d[1:2, ], p, 'maxwell', c(O = 0.8, N2 = 0.2), particles = n, seed = c(5, 6), threads = 2)$CD",
    "parent <- c(dr(), ae(), ae(300000))",
    "kid <- function(i) { v <- c(dr(), ae(), ae(300000)); k <- zarn:::native_kept_info(p$kept); c(v, k$library_builds, k$engine_builds) }",
    "kids <- parallel::mclapply(1:2, kid, mc.cores = 2)",
    "cat('kept under mclapply', all(vapply(kids, identical, NA, c(parent, 1, 1))), '\\n')",
    "cat('parent again', identical(c(dr(), ae(), ae(300000)), parent), '\\n')"))
  out <- paste(res$out, collapse = "\n")
  expect_equal(res$status, 0, info = out)
  for (line in c("kept under mclapply TRUE", "parent again TRUE")) {
    expect_true(paste0(line, " ") %in% res$out, info = out)
  }
})

test_that("threads the system refuses under ulimit -v are an R error, not the end of R", {
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("processx")
  # About 1.2 GB of address space: R runs, 300 stacks of 8 MiB do not fit.
  check_limited(run_in_shell(limited_batch, shell = "ulimit -s 8192; ulimit -v 1200000"))
})

test_that("threads the system refuses under ulimit -u are an R error, not the end of R", {
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("processx")
  user <- NULL
  if (Sys.info()[["effective_user"]] == "root") {
    # The process limit does not bind root: run as nobody.
    skip_if(!nzchar(Sys.which("setpriv")), "setpriv is needed to drop root")
    user <- "65534"
    probe <- run_in_shell("library(zarn); cat('loaded\\n')", seconds = 60, user = user)
    skip_if(!"loaded" %in% probe$out, "the package library is not readable by nobody")
  }
  # The limit counts every process and thread of the user: leave room for
  # R and a few threads above what the user runs already.
  skip_if(!nzchar(Sys.which("ps")), "ps is needed to count the user's processes")
  shell <- "n=$(ps -L -u \"$(id -u)\" --no-headers | wc -l); ulimit -u $((n + 40))"
  check_limited(run_in_shell(limited_batch, shell = shell, user = user))
})

test_that("worker stacks too small for a sample (OMP_STACKSIZE=16K) give the usual values", {
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("processx")
  code <- c(script_head, "cat('values', sprintf('%a', cd(4)), '\\n')")
  small <- run_in_shell(code, shell = "export OMP_STACKSIZE=16K")
  usual <- run_in_shell(code)
  expect_equal(small$status, 0, info = paste(small$out, collapse = "\n"))
  values <- grep("^values ", small$out, value = TRUE)
  expect_length(values, 1)
  expect_identical(values, grep("^values ", usual$out, value = TRUE))
  expect_length(grep("^zarn: the OpenMP runtime's threads get 16384 bytes", small$out), 1)
})
