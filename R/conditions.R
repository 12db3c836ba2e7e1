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

zarn_plausibility_warning <- function(message, column = NULL, rows = NULL, call = NULL) {
  structure(
    class = c("zarn_plausibility_warning", "zarn_warning", "warning", "condition"),
    list(message = message, call = call, column = column, rows = rows)
  )
}

zarn_precision_warning <- function(message, rows = NULL, call = NULL) {
  structure(
    class = c("zarn_precision_warning", "zarn_warning", "warning", "condition"),
    list(message = message, call = call, rows = rows)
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

# Values as a user would type them back, each with the fewest digits that
# give back the same double (so 1 + 1e-12 shows as 1.000000000001, not as
# 1), NA/NaN/Inf spelled out.
show_values <- function(x) vapply(x, show_number, "")

show_number <- function(v) {
  if (!is.numeric(v) || !is.finite(v)) return(format(v))
  if (is.integer(v)) return(as.character(v))
  for (digits in 6:17) {
    text <- formatC(v, digits = digits, format = "g")
    if (as.numeric(text) == v) break
  }
  trimws(text)
}

# An argument as a message shows it: a single value with its type, strings
# quoted and escaped as R prints them (so a trailing space or a line feed
# shows), numbers with every digit that tells them apart; anything else by
# its class and length.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L) {
    type <- class(x)[1]
    if (is.factor(x)) x <- as.character(x)
    value <- if (is.character(x)) {
      if (is.na(x)) "NA" else encodeString(x, quote = "\"")
    } else if (is.numeric(x)) {
      show_number(x)
    } else {
      format(x)
    }
    return(paste0(type, " ", value))
  }
  paste0("an object of class ", class(x)[1], " and length ", length(x))
}

# Three significant digits, for estimates.
show_number_short <- function(x) vapply(x, function(v) format(signif(v, 3)), "")

# A relative error as a percentage of three significant digits.
percent <- function(x) paste0(show_number_short(100 * x), " %")

backtick <- function(x) paste0("`", x, "`")

quote_text <- function(x) paste0("\"", x, "\"")

# One number per element, each with its own shortest form.
fmt_num <- function(x) vapply(x, function(v) format(v, digits = 6), "")
