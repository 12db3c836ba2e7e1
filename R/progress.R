# Progress of a long batch: one report for the whole batch (rows done of m,
# elapsed time, estimated time left) through progressr, so that it looks the
# same in a session, in a script and under the future framework, whose
# workers relay their reports to the session.

# TRUE or FALSE, checked.
check_progress <- function(progress, call) {
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
    stop_input("progress", paste0("`progress` (or the option `zarn.progress`) must be TRUE or ",
      "FALSE; got ", describe(progress), "."), call = call)
  }
  progress
}

# "1:02:03" or "2:03" for a number of seconds.
format_duration <- function(seconds) {
  s <- max(0, round(seconds))
  h <- s %/% 3600
  m <- (s %% 3600) %/% 60
  s <- s %% 60
  if (h > 0) sprintf("%d:%02d:%02d", h, m, s) else sprintf("%d:%02d", m, s)
}

# The report line for `done` of `total` rows after `elapsed` seconds; the
# time left is extrapolated from the rows done so far. A part of a row
# (reported by calls that count blocks of rows) shows with one decimal.
progress_line <- function(done, total, elapsed) {
  done <- round(done, 6)
  left <- if (done > 0 && done < total) {
    paste0(", about ", format_duration(elapsed / done * (total - done)), " left")
  } else ""
  shown <- if (done == floor(done)) sprintf("%d", as.integer(done)) else
    sprintf("%.1f", floor(done * 10) / 10)
  sprintf("%s of %d rows, %s elapsed%s", shown, as.integer(total), format_duration(elapsed),
    left)
}

#' Progress handler of drag-coefficient batches
#'
#' A progressr handler that shows one line for a
#' batch, rewritten in place: rows done of all rows, the time elapsed and an
#' estimate of the time left (extrapolated from the rows done so far). It is
#' the handler [drag_coefficient()] uses when it shows progress and the
#' option `progressr.handlers` is unset; with that option set (for example
#' by [progressr::handlers()]) those handlers are used instead.
#'
#' @param file Connection the line is written to.
#' @param ... Passed to [progressr::make_progression_handler()].
#' @return A progression handler.
#' @examples
#' h <- handler_zarn()
#' class(h)
#' @export
handler_zarn <- function(file = stderr(), ...) {
  reporter <- local({
    start <- NULL
    width <- 0L
    show <- function(config, state) {
      if (is.null(start)) start <<- Sys.time()
      elapsed <- as.double(difftime(Sys.time(), start, units = "secs"))
      line <- progress_line(state$step, config$max_steps, elapsed)
      pad <- max(0L, width - nchar(line))
      width <<- nchar(line)
      cat("\r", line, strrep(" ", pad), sep = "", file = file)
    }
    list(
      reset = function(...) {
        start <<- NULL
        width <<- 0L
      },
      initiate = function(config, state, progression, ...) {
        if (!state$enabled) return(invisible())
        start <<- Sys.time()
        show(config, state)
      },
      update = function(config, state, progression, ...) {
        if (!state$enabled) return(invisible())
        show(config, state)
      },
      finish = function(config, state, progression, ...) {
        if (!state$enabled || is.null(start)) return(invisible())
        show(config, state)
        cat("\n", file = file)
        start <<- NULL
      }
    )
  })
  progressr::make_progression_handler("zarn", reporter, ...)
}

# Runs `run(tick)` where `tick(done_increment)` advances one report for a
# batch of `total` rows. With `enabled` FALSE, or no row, `tick` is NULL and
# nothing is shown. The report is made inside progressr::with_progress()
# with the session's progressr handlers or, if none are set, handler_zarn().
# Under `verbose` the standard output is not held back, so that the
# library's lines appear as the rows finish.
with_batch_progress <- function(enabled, total, verbose, run) {
  if (!enabled || total == 0L) return(run(NULL))
  handlers <- getOption("progressr.handlers")
  if (is.null(handlers)) handlers <- list(handler_zarn(enable = TRUE))
  progressr::with_progress({
    p <- progressr::progressor(steps = total)
    run(function(amount) if (amount > 0) p(amount = amount))
  }, handlers = handlers, enable = TRUE, delay_stdout = !verbose, delay_conditions = character(0))
}

# The callback a native batch reports to: advances `tick` by the rows
# finished since the last call and hands the finished rows to `on_rows`
# (which takes the rows of the call, 1-based, and their values). A call
# that counts in other steps than rows (blocks of rows) gives `row_share`,
# the rows per step, so that the report stays in rows.
batch_reporter <- function(tick, on_rows = NULL, row_share = 1) {
  if (is.null(tick) && is.null(on_rows)) return(NULL)
  last <- 0L
  function(done, rows, values) {
    if (!is.null(on_rows) && length(rows)) on_rows(rows, values)
    if (!is.null(tick)) tick(done * row_share - last * row_share)
    last <<- done
  }
}
