# Checks of the arguments of drag_coefficient(). Each either returns the
# argument in the form the native routines take or raises a
# `zarn_input_error` naming the argument, the offending rows and the
# expected form.

species_names <- c("O", "O2", "N", "N2", "He", "H")

input_columns <- c(U = "speed, m/s", Ts = "surface temperature, K",
  Ta = "atmospheric temperature, K", yaw = "yaw angle, rad", pitch = "pitch angle, rad")

# The model's native code.
resolve_model <- function(model, call) {
  if (identical(model, model_names)) return(0L)
  codes <- vapply(zarn_models, `[[`, 0L, "code")
  expected <- paste0("one of ", paste(quote_text(model_names), collapse = ", "),
    " or a code ", enumerate(codes, conj = "or"))
  if (is.character(model) && length(model) == 1L && !is.na(model)) {
    hit <- match(tolower(model), model_names)
    if (!is.na(hit)) return(codes[[hit]])
  } else if (is.numeric(model) && length(model) == 1L && !is.na(model) &&
             model %in% codes) {
    return(as.integer(model))
  }
  stop_input("model", paste0("`model` must be ", expected, "; got ",
    describe(model), "."), call = call)
}

expected_columns <- function(model) {
  params <- names(model_parameters[[model + 1L]])
  paste0(c(sprintf("%s (%s)", names(input_columns), input_columns),
    sprintf("%s (%s)", params, parameter_meaning[params])), collapse = ", ")
}

# The native input matrix: columns U, Ts, Ta, yaw, pitch and the model's
# parameters, as doubles.
check_conditions <- function(conditions, model, call) {
  model_name <- model_names[model + 1L]
  label <- model_labels[[model_name]]
  params <- model_parameters[[model + 1L]]
  required <- c(names(input_columns), names(params))
  if (!is.data.frame(conditions) && !is.matrix(conditions)) {
    stop_input("conditions", paste0("`conditions` must be a data frame or a matrix with the ",
      "named columns ", expected_columns(model), "; got ", describe(conditions), "."),
      call = call)
  }
  cols <- colnames(conditions)
  if (is.null(cols) || anyNA(cols) || any(cols == "")) {
    stop_input("conditions", paste0("`conditions` must have column names: ",
      expected_columns(model), "."), call = call)
  }
  dup <- unique(cols[duplicated(cols)])
  if (length(dup)) {
    stop_input("conditions", paste0("`conditions` has more than one column named ",
      enumerate(backtick(dup)), "."), call = call)
  }
  absent <- setdiff(required, cols)
  if (length(absent)) {
    stop_input("conditions", paste0("`conditions` lacks the column", if (length(absent) > 1) "s",
      " ", enumerate(backtick(absent)), "; under the ", label, " model it needs ",
      expected_columns(model), "."), call = call)
  }
  extra <- setdiff(cols, required)
  if (length(extra)) {
    owner <- vapply(extra, function(e) {
      hit <- names(Filter(function(p) e %in% names(p), model_parameters))
      if (length(hit)) paste0(" (a parameter of the ", model_labels[[hit[1]]], " model)") else ""
    }, "")
    stop_input("conditions", paste0("`conditions` has the column", if (length(extra) > 1) "s",
      " ", enumerate(paste0(backtick(extra), owner)), " that the ", label,
      " model does not take; it takes exactly ", expected_columns(model), "."), call = call)
  }

  column <- function(name) if (is.data.frame(conditions)) conditions[[name]] else conditions[, name]
  for (name in required) {
    x <- column(name)
    if (!is.numeric(x) || is.factor(x)) {
      stop_input("conditions", paste0("`conditions$", name, "` must be numeric; it is ",
        class(x)[1], "."), call = call)
    }
  }
  X <- matrix(unlist(lapply(required, function(name) as.double(column(name)))),
    nrow = nrow(conditions), ncol = length(required), dimnames = list(NULL, required))

  for (name in required) {
    bad <- which(!is.finite(X[, name]))
    if (length(bad)) {
      stop_input("conditions", paste0("`conditions$", name, "` must be finite; ",
        rows_phrase(bad), " hold", if (length(bad) == 1) "s", " ",
        enumerate(show_values(X[bad, name])), "."), rows = bad, call = call)
    }
  }
  for (name in c("U", "Ts", "Ta")) {
    bad <- which(X[, name] <= 0)
    if (length(bad)) {
      stop_input("conditions", paste0("`conditions$", name, "` (", input_columns[[name]],
        ") must be positive; ", rows_phrase(bad), " hold", if (length(bad) == 1) "s", " ",
        enumerate(show_values(X[bad, name])), "."), rows = bad, call = call)
    }
  }
  for (name in names(params)) {
    range <- params[[name]]
    bad <- which(X[, name] < range[1] | X[, name] > range[2])
    if (length(bad)) {
      stop_input("conditions", paste0("`conditions$", name, "` (", parameter_meaning[[name]],
        ") must lie in [", range[1], ", ", range[2], "] under the ", label, " model; ",
        rows_phrase(bad), " hold", if (length(bad) == 1) "s", " ",
        enumerate(show_values(X[bad, name])), "."), rows = bad, call = call)
    }
  }
  X
}

# The mole fractions in species order (the six species, or those of
# `species`).
resolve_fractions <- function(fractions, call, species = species_names) {
  count_word <- c("six", "seven")[length(species) - 5L]
  form <- paste0("a vector named by species (", paste(species, collapse = ", "),
    ") or ", count_word, " unnamed values in that order")
  if (!is.numeric(fractions) || is.factor(fractions)) {
    stop_input("fractions", paste0("`fractions` must be ", form, "; got ",
      describe(fractions), "."), call = call)
  }
  nm <- names(fractions)
  if (is.null(nm)) {
    if (length(fractions) != length(species)) {
      stop_input("fractions", paste0("`fractions` must be ", form, "; got ",
        length(fractions), " unnamed value", if (length(fractions) != 1) "s", "."),
        call = call)
    }
    out <- stats::setNames(as.double(fractions), species)
  } else {
    if (anyNA(nm) || any(nm == "")) {
      stop_input("fractions", paste0("`fractions` must be ", form,
        "; some values have names and some do not."), call = call)
    }
    unknown <- setdiff(nm, species)
    if (length(unknown)) {
      stop_input("fractions", paste0("`fractions` names unknown species ",
        enumerate(backtick(unknown)), "; the species are ",
        paste(species, collapse = ", "), "."), call = call)
    }
    dup <- unique(nm[duplicated(nm)])
    if (length(dup)) {
      stop_input("fractions", paste0("`fractions` names ", enumerate(backtick(dup)),
        " more than once."), call = call)
    }
    out <- stats::setNames(numeric(length(species)), species)
    out[nm] <- as.double(fractions)
  }
  bad <- which(!is.finite(out))
  if (length(bad)) {
    stop_input("fractions", paste0("`fractions` must be finite; ",
      enumerate(paste(species[bad], "is", show_values(out[bad]))), "."), call = call)
  }
  bad <- which(out < 0)
  if (length(bad)) {
    stop_input("fractions", paste0("`fractions` must not be negative; ",
      enumerate(paste(species[bad], "is", show_values(out[bad]))), "."), call = call)
  }
  if (all(out == 0)) {
    stop_input("fractions", "`fractions` are all zero: the gas needs at least one species.",
      call = call)
  }
  unname(out)
}

resolve_choice <- function(x, choices, name, call) {
  if (identical(x, choices)) return(choices[1])
  if (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices) return(x)
  stop_input(name, paste0(backtick(name), " must be ", paste(quote_text(choices), collapse = " or "),
    "; got ", describe(x), "."), call = call)
}

is_whole <- function(x) is.numeric(x) && !is.factor(x) && all(is.finite(x)) && all(x == round(x))

check_seed <- function(seed, call) {
  if (!is_whole(seed) || length(seed) != 2L || any(seed < 0) || any(seed > 2147483647)) {
    stop_input("seed", paste0("`seed` must be two whole numbers from 0 to 2147483647; got ",
      describe(seed), "."), call = call)
  }
  as.integer(seed)
}

check_row_ids <- function(row_ids, m, call) {
  if (!is_whole(row_ids) || length(row_ids) != m || any(row_ids < 1) ||
      any(row_ids > 2147483647)) {
    stop_input("row_ids", paste0("`row_ids` must be ", m, " whole number", if (m != 1) "s",
      " from 1 to 2147483647, one per row of `conditions`; got ", describe(row_ids), "."),
      call = call)
  }
  dup <- which(duplicated(row_ids))
  if (length(dup)) {
    stop_input("row_ids", paste0("`row_ids` must all differ, else rows would share a random ",
      "stream; ", rows_phrase(dup), " repeat", if (length(dup) == 1) "s", " an earlier number."),
      rows = dup, call = call)
  }
  as.integer(row_ids)
}

# NULL (the runtime's default) or a whole number of at least 1.
check_threads <- function(threads, call) {
  if (is.null(threads)) return(NULL)
  if (!is_whole(threads) || length(threads) != 1L || threads < 1) {
    stop_input("threads", paste0("`threads` (or the option `zarn.threads`) must be one whole ",
      "number of at least 1, or NULL for the runtime's default; got ", describe(threads), "."),
      call = call)
  }
  as.integer(min(threads, .Machine$integer.max))
}

# The thread count for a batch: the request, or the runtime's default,
# never above the runtime's thread limit.
resolve_threads <- function(threads, call) {
  limit <- get_thread_limit()
  if (is.null(threads)) return(min(get_max_threads(), limit))
  if (threads > limit) {
    warning(zarn_thread_warning(paste0("`threads` = ", threads, " exceeds the thread limit ",
      "of ", limit, " (OMP_THREAD_LIMIT); using ", limit, " threads."), call = call))
    return(limit)
  }
  threads
}
