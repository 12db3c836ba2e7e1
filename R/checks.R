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
  # Other columns (identifiers, altitudes, the gas's `x_` columns) are
  # carried along and not simulated; a parameter of another model is most
  # likely a wrong model, so it stops the call.
  extra <- setdiff(cols, required)
  foreign <- extra[vapply(extra, function(e) {
    any(vapply(model_parameters, function(p) e %in% names(p), FALSE))
  }, FALSE)]
  if (length(foreign)) {
    owner <- vapply(foreign, function(e) {
      hit <- names(Filter(function(p) e %in% names(p), model_parameters))
      paste0(" (a parameter of the ", model_labels[[hit[1]]], " model)")
    }, "")
    stop_input("conditions", paste0("`conditions` has the column", if (length(foreign) > 1) "s",
      " ", enumerate(paste0(backtick(foreign), owner)), " that the ", label,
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
  normalise_fractions(unname(out))
}

# Only the ratios of the fractions matter, but the library multiplies each
# by a species mass (about 1e-26 kg) and by the number density (7.5e14 per
# m^3) without normalising them, so a largest fraction far from 1 (a
# denormal such as 1e-320, or values whose sum overflows) makes those
# products underflow or overflow and the result NaN. Such fractions are
# divided by the largest. Fractions whose largest value lies within
# [1e-100, 1e100] keep every product in range and reach the library as
# given: dividing them would change the last bits of every result (only a
# scaling by a power of two leaves them bit for bit).
fraction_scale_range <- c(1e-100, 1e100)

normalise_fractions <- function(x) {
  top <- max(x)
  if (top < fraction_scale_range[1] || top > fraction_scale_range[2]) x / top else x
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

# --- the range of flows a sample can resolve -------------------------------

# Constants of the library, in its units.
two_kb <- 2.7613e-23          # twice the Boltzmann constant, J/K
number_density <- 7.5e14      # free-stream number density, 1/m^3
particles_per_sample <- 1e6   # test particles of one sample
speed_of_light <- 299792458   # m/s
double_min <- .Machine$double.xmin

# Rows of `X` (the native matrix) that a sample cannot compute soundly, for
# the gas `fractions` (six values in species order, as the library gets
# them, or a matrix of them with one row per row of `X`), are refused; rows
# it computes only as noise draw a warning of class `zarn_precision_warning`.
#
# Bounds, from the arithmetic the library does in double precision:
#  - Speed U from below: the dynamic pressure 1/2 rho U^2 (rho = n times
#    the mean mass sum(m * x), formed as n * (U * (0.5 * U)) * mean) must be
#    a normal double, and so must U * (0.5 * U) itself; below that it
#    underflows and the drag coefficient is NaN or infinite.
#  - Speeds from above: U, and the most probable thermal speed
#    sqrt(2 k T / m) of the lightest species present at Ta (free stream) and
#    at Ts (re-emission), must be below the speed of light. Long before the
#    products overflow (U * U at 1.9e154 m/s gives a drag coefficient of 0),
#    a flight of a few body lengths takes less than the intercept's least
#    hit time of 1e-15 s and hits are lost; no gas of molecules moves this
#    fast anyway.
#  - Temperatures from below: 2 k T must be a normal double (T above about
#    8.1e-286 K), else the thermal speeds underflow.
#  - Slow flows: when U is far below the thermal speed, the drag is a small
#    difference of the large thermal momentum fluxes on the front and back,
#    and the relative standard error of one sample is about
#    c / (U sqrt(N)) for N test particles and the most probable speed c of
#    the mean molecular mass (measured on the example meshes: 0.6 to 1.5
#    times that). Above 1 % the rows draw a warning with the estimate.
check_flow <- function(X, fractions, call, rows = seq_len(nrow(X))) {
  if (is.matrix(fractions)) {
    # One check per distinct gas, with the rows named as in the whole table.
    key <- apply(fractions, 1L, function(x) paste(x, collapse = " "))
    for (g in split(seq_len(nrow(X)), factor(key, levels = unique(key)))) {
      check_flow(X[g, , drop = FALSE], fractions[g[1], ], call, rows[g])
    }
    return(invisible(X))
  }
  # Masses by name when the fractions are named (the six species of the
  # library, or seven with argon), else in the species order.
  species_mass <- if (is.null(names(fractions))) species_masses[seq_along(fractions)] else
    species_masses[names(fractions)]
  present <- fractions > 0
  mean_mass <- sum(species_mass * fractions)
  light <- min(species_mass[present])
  light_name <- names(species_mass)[present][which.min(species_mass[present])]

  refuse <- function(name, bad, why) {
    stop_input("conditions", paste0("`conditions$", name, "` (", input_columns[[name]], ") ",
      why, "; ", rows_phrase(rows[bad]), " hold", if (length(bad) == 1) "s", " ",
      enumerate(show_values(X[bad, name])), "."), rows = rows[bad], call = call)
  }

  U <- X[, "U"]
  u_floor <- round_bound(max(sqrt(2 * double_min),
    sqrt(2 * double_min / (number_density * mean_mass))), up = TRUE)
  bad <- which(U < u_floor)
  if (length(bad)) {
    refuse("U", bad, paste0("must be at least ", show_number(u_floor),
      " m/s for this gas: below it the dynamic pressure 1/2 rho U^2 underflows double ",
      "precision (and far above it the sample is still Monte Carlo noise)"))
  }
  bad <- which(U >= speed_of_light)
  if (length(bad)) {
    refuse("U", bad, paste0("must be below the speed of light, ", speed_of_light,
      " m/s: the free-molecular model and the intercept's least hit time (1e-15 s) ",
      "hold only for slower flights"))
  }
  t_ceiling <- round_bound(speed_of_light^2 * light / two_kb, up = FALSE)
  t_floor <- round_bound(double_min / two_kb, up = TRUE)
  for (name in c("Ta", "Ts")) {
    bad <- which(X[, name] >= t_ceiling)
    if (length(bad)) {
      refuse(name, bad, paste0("must be below ", show_number(t_ceiling),
        " K for this gas: above it the most probable thermal speed of ", light_name,
        ", sqrt(2 k T / m), exceeds the speed of light"))
    }
    bad <- which(X[, name] < t_floor)
    if (length(bad)) {
      refuse(name, bad, paste0("must be at least ", show_number(t_floor),
        " K: below it 2 k T underflows double precision and the thermal speeds are lost"))
    }
  }

  thermal <- sqrt(two_kb * X[, "Ta"] / (mean_mass / sum(fractions)))
  error <- thermal / (U * sqrt(particles_per_sample))
  noisy <- which(error > 0.01)
  if (length(noisy)) {
    warning(zarn_precision_warning(paste0("`conditions$U` is far below the thermal speed of ",
      "the gas in ", rows_phrase(rows[noisy]), " (U / sqrt(2 k Ta / m) = ",
      enumerate(show_number_short(U[noisy] / thermal[noisy])), "): the drag there is a ",
      "small difference of large thermal momentum fluxes, and one sample of ",
      format(particles_per_sample, big.mark = ",", scientific = FALSE), " particles ",
      "estimates it with a relative standard error of about ",
      enumerate(percent(error[noisy])), "."), rows = rows[noisy], call = call))
  }
  invisible(X)
}

# A bound rounded to two significant digits on its safe side (up for a
# least value, down for a greatest), so the message shows the bound checked.
round_bound <- function(x, up) {
  unit <- 10^(floor(log10(x)) - 1)
  (if (up) ceiling(x / unit) else floor(x / unit)) * unit
}

# Inputs a careful user rarely means: angles beyond a full turn (degrees
# given for radians), speeds outside orbital and entry speeds (km/s given for
# m/s), temperatures outside those of the thermosphere and of spacecraft
# surfaces (Celsius, or a typo). Each draws one warning of class
# `zarn_plausibility_warning` naming the column and rows; the option
# `zarn.plausibility = FALSE` silences them.
plausible_ranges <- list(
  U = list(range = c(500, 20000), unit = "m/s", hint = "speeds are in m/s (7.5 km/s is 7500)"),
  Ts = list(range = c(50, 5000), unit = "K", hint = "temperatures are in kelvin"),
  Ta = list(range = c(50, 5000), unit = "K", hint = "temperatures are in kelvin")
)

warn_implausible <- function(X, call) {
  if (isFALSE(getOption("zarn.plausibility"))) return(invisible(X))
  say <- function(name, bad, text) {
    warning(zarn_plausibility_warning(paste0("`conditions$", name, "` ", text, "; ",
      rows_phrase(bad), " hold", if (length(bad) == 1) "s", " ",
      enumerate(show_values(X[bad, name])),
      ". Set options(zarn.plausibility = FALSE) to silence this check."),
      column = name, rows = bad, call = call))
  }
  for (name in c("yaw", "pitch")) {
    bad <- which(abs(X[, name]) > 2 * pi)
    if (length(bad)) {
      say(name, bad, paste0("(", input_columns[[name]], ") exceeds a full turn, 2 pi, in ",
        "size: radians are expected (45 degrees is ", show_number(signif(pi / 4, 6)), ")"))
    }
  }
  for (name in names(plausible_ranges)) {
    r <- plausible_ranges[[name]]$range
    bad <- which(X[, name] < r[1] | X[, name] > r[2])
    if (length(bad)) {
      say(name, bad, paste0("(", input_columns[[name]], ") lies outside the usual ",
        format(r[1], big.mark = ","), " to ", format(r[2], big.mark = ","), " ",
        plausible_ranges[[name]]$unit, ": ",
        plausible_ranges[[name]]$hint))
    }
  }
  invisible(X)
}
