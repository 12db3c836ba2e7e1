# Ctrl-C during a batch: a real R process receives SIGINT while a long batch
# runs. It must survive, see R's interrupt condition, and run the next
# batch.

child_script <- c(
  "library(zarn)",
  "cube <- system.file('extdata', 'cube.stl', package = 'zarn')",
  "d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = rep(0, 60))",
  "runtime <- zarn:::get_max_threads()",
  "set.seed(1)",
  "cat('started\\n')",
  "res <- tryCatch(drag_coefficient(d, cube, fractions = c(O = 1), threads = 2, progress = PROGRESS),",
  "  interrupt = function(e) 'caught')",
  "cat(if (identical(res, 'caught')) 'caught an interrupt' else 'batch ran to its end', '\\n')",
  "cat('threads restored', identical(zarn:::get_max_threads(), runtime), '\\n')",
  "after <- drag_coefficient(d[1:2, ], cube, fractions = c(O = 1), threads = 2)",
  "cat('next batch', length(after), all(is.finite(after)), '\\n')"
)

# Starts Rscript on `script` with its output in `log`; returns functions to
# send SIGINT, and to wait for the process's end.
start_child <- function(script, log) {
  env <- c(R_LIBS = lib_env())
  if (requireNamespace("processx", quietly = TRUE)) {
    p <- processx::process$new(rscript(), script, stdout = log, stderr = "2>&1",
      env = c("current", env))
    return(list(
      interrupt = function() p$signal(tools::SIGINT),
      alive = function() p$is_alive(),
      wait = function(seconds) {
        p$wait(seconds * 1000)
        if (p$is_alive()) p$kill()
        p$get_exit_status()
      },
      kill = function() if (p$is_alive()) p$kill()
    ))
  }
  pid_file <- tempfile()
  wrapper <- tempfile(fileext = ".R")
  writeLines(c(sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    sprintf("source(%s)", deparse(script))), wrapper)
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = env[["R_LIBS"]])
  system2(rscript(), shQuote(wrapper), stdout = log, stderr = log, wait = FALSE)
  if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old)
  pid <- function() {
    for (i in 1:100) {
      if (file.exists(pid_file) && length(readLines(pid_file)) == 1L) {
        return(as.integer(readLines(pid_file)))
      }
      Sys.sleep(0.1)
    }
    NA_integer_
  }
  alive <- function(id) !is.na(id) && isTRUE(tools::pskill(id, 0L))
  list(
    interrupt = function() tools::pskill(pid(), tools::SIGINT),
    alive = function() alive(pid()),
    wait = function(seconds) {
      id <- pid()
      deadline <- Sys.time() + seconds
      while (alive(id) && Sys.time() < deadline) Sys.sleep(0.1)
      if (alive(id)) tools::pskill(id, tools::SIGKILL)
      NA_integer_
    },
    kill = function() {
      id <- pid()
      if (!is.na(id) && alive(id)) tools::pskill(id, tools::SIGKILL)
    }
  )
}

test_that("SIGINT stops a batch, the session survives and runs the next batch", {
  skip_on_os("windows")
  skip_if(is.na(tools::SIGINT), "signals are not available")
  # With progress shown, the interrupt may arrive while R's thread runs the
  # report's R code inside the batch.
  for (progress in c("FALSE", "TRUE")) {
    dir <- tempfile(paste0("interrupt-", progress, "-"))
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    script <- file.path(dir, "child.R")
    log <- file.path(dir, "child.log")
    writeLines(sub("PROGRESS", progress, child_script, fixed = TRUE), script)

    child <- start_child(script, log)
    on.exit(child$kill(), add = TRUE, after = FALSE)
    text <- function() if (file.exists(log)) readLines(log, warn = FALSE) else character()
    # Wait until the batch runs (up to a minute for a slow start), then let
    # it get well into its first samples.
    for (i in 1:600) {
      if ("started" %in% text() || !child$alive()) break
      Sys.sleep(0.1)
    }
    expect_true("started" %in% text(), info = paste(text(), collapse = "\n"))
    Sys.sleep(1.5)
    child$interrupt()
    # Sixty rows on two threads last half a minute or more; an interrupt that
    # works ends the whole script in a few seconds.
    status <- child$wait(60)
    out <- text()
    info <- paste(out, collapse = "\n")
    # The progress line (standard error, same log) may share a line.
    expect_true(any(grepl("caught an interrupt ", out, fixed = TRUE)), info = info)
    expect_true(any(grepl("threads restored TRUE ", out, fixed = TRUE)), info = info)
    expect_true(any(grepl("next batch 2 TRUE ", out, fixed = TRUE)), info = info)
    if (!is.na(status)) expect_identical(status, 0L, info = info)
    child$kill()
  }
})

test_that("SIGINT stops aerodynamics() too, and the session runs the next call", {
  skip_on_os("windows")
  skip_if(is.na(tools::SIGINT), "signals are not available")
  dir <- tempfile("interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  log <- file.path(dir, "child.log")
  writeLines(c(
    "library(zarn)",
    "cube <- system.file('extdata', 'cube.stl', package = 'zarn')",
    "d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0)",
    "runtime <- zarn:::get_max_threads()",
    "cat('started\\n')",
    "res <- tryCatch(aerodynamics(d, cube, fractions = c(O = 1), particles = 1e9,",
    "  seed = c(1, 1), threads = 2), interrupt = function(e) 'caught')",
    "cat(if (identical(res, 'caught')) 'caught an interrupt' else 'ran to its end', '\\n')",
    "cat('threads restored', identical(zarn:::get_max_threads(), runtime), '\\n')",
    "after <- aerodynamics(d, cube, fractions = c(O = 1), particles = 1000, seed = c(1, 1))",
    "cat('next call', is.finite(after$CD), '\\n')"
  ), script)
  child <- start_child(script, log)
  on.exit(child$kill(), add = TRUE, after = FALSE)
  text <- function() if (file.exists(log)) readLines(log, warn = FALSE) else character()
  for (i in 1:600) {
    if ("started" %in% text() || !child$alive()) break
    Sys.sleep(0.1)
  }
  expect_true("started" %in% text(), info = paste(text(), collapse = "\n"))
  Sys.sleep(1.5)
  child$interrupt()
  # 1e9 particles on two threads take many minutes; a working interrupt
  # ends the script in a few seconds.
  status <- child$wait(60)
  out <- text()
  info <- paste(out, collapse = "\n")
  expect_true("caught an interrupt " %in% out, info = info)
  expect_true("threads restored TRUE " %in% out, info = info)
  expect_true("next call TRUE " %in% out, info = info)
  if (!is.na(status)) expect_identical(status, 0L, info = info)
})
