# Classed conditions of the R layer, and the small formatting helpers their
# messages share.
#
# Every error raised because of a caller's input has the classes
# `zarn_input_error`, `zarn_error`, `error` and `condition`, and carries the
# name of the offending argument (`argument`) and, where rows are at fault,
# their numbers (`rows`, 1-based). A failure reported by the native library
# during a batch has the classes `zarn_native_error`, `zarn_error`, `error`
# and `condition`; its message is the library's own text.

zarn_input_error <- function(argument, message, rows = NULL, call = NULL) {
  structure(
    class = c("zarn_input_error", "zarn_error", "error", "condition"),
    list(message = message, call = call, argument = argument, rows = rows)
  )
}

stop_input <- function(argument, message, rows = NULL, call = NULL) {
  stop(zarn_input_error(argument, message, rows = rows, call = call))
}

zarn_native_error <- function(message, call = NULL) {
  structure(
    class = c("zarn_native_error", "zarn_error", "error", "condition"),
    list(message = message, call = call)
  )
}

# Runs `expr` (a native batch) and re-signals its errors as
# `zarn_native_error`. User interrupts are not errors and pass through.
with_native_errors <- function(expr, call = NULL) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "zarn_error")) stop(e)
    stop(zarn_native_error(conditionMessage(e), call = call))
  })
}

zarn_thread_warning <- function(message, call = NULL) {
  structure(
    class = c("zarn_thread_warning", "zarn_warning", "warning", "condition"),
    list(message = message, call = call)
  )
}

# "2", "2 and 5", "2, 5 and 7" (or "2, 5 or 7" with `conj = "or"`); long
# lists are cut after `max` items.
enumerate <- function(x, max = 5L, conj = "and") {
  x <- as.character(x)
  n <- length(x)
  if (n == 0L) return("")
  if (n > max) return(paste0(paste(x[seq_len(max)], collapse = ", "), " and ", n - max, " more"))
  if (n == 1L) return(x)
  paste0(paste(x[-n], collapse = ", "), " ", conj, " ", x[n])
}

rows_phrase <- function(rows) {
  paste(if (length(rows) == 1L) "row" else "rows", enumerate(rows))
}

# Values as a user would type them back: few digits, NA/NaN/Inf spelled out.
show_values <- function(x) vapply(x, function(v) format(v, digits = 6), "")

backtick <- function(x) paste0("`", x, "`")

quote_text <- function(x) paste0("\"", x, "\"")

# One number per element, each with its own shortest form.
fmt_num <- function(x) vapply(x, function(v) format(v, digits = 6), "")
