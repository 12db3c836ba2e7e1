# Gas composition per row: mole fractions given once for a batch, as a matrix
# with one row per condition, or as columns `x_<species>` of the conditions
# (as an atmosphere model gives them, one composition per altitude).

# Molecular masses of the species, kg. Argon is a species of the second
# engine only; the library's six are in its own order.
species_masses <- c(O = 2.65676e-26, O2 = 5.31352e-26, N = 2.32586e-26, N2 = 4.65173e-26,
  He = 6.65327e-27, H = 1.67372e-27, Ar = 6.6335e-26)

# Species of the library's gas, in its order.
gas_species <- names(species_masses)[1:6]

# The mole fractions of every row of `conditions` as an m x k matrix with
# the columns `species` (in that order): from `fractions` (a vector named by
# species or with one value per species in order, recycled over the rows;
# or a matrix with one row per condition, columns named by species or one
# per species in order), or, when `fractions` is NULL, from the columns
# `x_<species>` of `conditions`. Species not given are 0. Argon ("Ar") is
# accepted only when `species` holds it. Every row must be finite,
# non-negative and not all zero.
resolve_composition <- function(conditions, fractions, species = gas_species, call = NULL) {
  m <- nrow(conditions)
  k <- length(species)
  cols <- colnames(conditions)
  x_cols <- grep("^x_", cols, value = TRUE)
  form <- paste0("a vector named by species (", paste(species, collapse = ", "), ") or ", k,
    " unnamed values in that order, a matrix with one row per condition and those columns, ",
    "or columns ", paste(backtick(paste0("x_", species)), collapse = ", "), " of `conditions`")
  if (!is.null(fractions) && length(x_cols)) {
    stop_input("fractions", paste0("the gas is given twice: by `fractions` and by the column",
      if (length(x_cols) > 1) "s", " ", enumerate(backtick(x_cols)), " of `conditions`; ",
      "give one of them."), call = call)
  }
  if (is.null(fractions) && !length(x_cols)) {
    stop_input("fractions", paste0("`fractions` is missing: give the mole fractions by species ",
      "name, for example c(O = 0.8, N2 = 0.2), or ", k, " values in the order ",
      paste(species, collapse = ", "), ", or a matrix with one row per condition, or columns ",
      paste(backtick(paste0("x_", species)), collapse = ", "), " of `conditions`."),
      call = call)
  }
  arg <- "fractions"
  if (length(x_cols)) {
    arg <- "conditions"
    given <- sub("^x_", "", x_cols)
    unknown <- setdiff(given, species)
    if (length(unknown)) {
      stop_input("conditions", paste0("`conditions` has the column",
        if (length(unknown) > 1) "s", " ", enumerate(backtick(paste0("x_", unknown))),
        " of unknown species; the species are ", paste(species, collapse = ", "), "."),
        call = call)
    }
    column <- function(name) {
      if (is.data.frame(conditions)) conditions[[name]] else conditions[, name]
    }
    out <- matrix(0, nrow = m, ncol = k, dimnames = list(NULL, species))
    for (j in seq_along(x_cols)) {
      x <- column(x_cols[j])
      if (!is.numeric(x) || is.factor(x)) {
        stop_input("conditions", paste0("`conditions$", x_cols[j], "` must be numeric; it is ",
          class(x)[1], "."), call = call)
      }
      out[, given[j]] <- as.double(x)
    }
  } else if (is.matrix(fractions) || is.data.frame(fractions)) {
    if (is.data.frame(fractions)) fractions <- as.matrix(fractions)
    if (!is.numeric(fractions)) {
      stop_input("fractions", paste0("`fractions` must be ", form, "; got a ",
        typeof(fractions), " matrix."), call = call)
    }
    if (nrow(fractions) != m) {
      stop_input("fractions", paste0("`fractions` has ", nrow(fractions), " row",
        if (nrow(fractions) != 1) "s", "; a matrix of fractions needs one row per condition (",
        m, ")."), call = call)
    }
    out <- matrix(0, nrow = m, ncol = k, dimnames = list(NULL, species))
    nm <- colnames(fractions)
    if (is.null(nm)) {
      if (ncol(fractions) != k) {
        stop_input("fractions", paste0("`fractions` must be ", form, "; got a matrix of ",
          ncol(fractions), " unnamed columns."), call = call)
      }
      out[] <- as.double(fractions)
    } else {
      check_species_names(nm, species, call)
      out[, nm] <- as.double(fractions)
    }
  } else if (identical(species, gas_species)) {
    out <- matrix(rep(resolve_fractions(fractions, call), each = m), nrow = m, ncol = k,
      dimnames = list(NULL, species))
  } else {
    if (!is.numeric(fractions) || is.factor(fractions)) {
      stop_input("fractions", paste0("`fractions` must be ", form, "; got ",
        describe(fractions), "."), call = call)
    }
    nm <- names(fractions)
    one <- stats::setNames(numeric(k), species)
    if (is.null(nm)) {
      if (length(fractions) != k) {
        stop_input("fractions", paste0("`fractions` must be ", form, "; got ",
          length(fractions), " unnamed value", if (length(fractions) != 1) "s", "."),
          call = call)
      }
      one[] <- as.double(fractions)
    } else {
      check_species_names(nm, species, call)
      one[nm] <- as.double(fractions)
    }
    out <- matrix(rep(one, each = m), nrow = m, ncol = k, dimnames = list(NULL, species))
  }
  where <- if (arg == "fractions") "`fractions`" else "the `x_` columns of `conditions`"
  bad <- which(rowSums(!is.finite(out)) > 0)
  if (length(bad)) {
    stop_input(arg, paste0(where, " must be finite; ", rows_phrase(bad), " hold",
      if (length(bad) == 1) "s", " a value that is not."), rows = bad, call = call)
  }
  bad <- which(rowSums(out < 0) > 0)
  if (length(bad)) {
    stop_input(arg, paste0(where, " must not be negative; ", rows_phrase(bad), " hold",
      if (length(bad) == 1) "s", " a negative fraction."), rows = bad, call = call)
  }
  bad <- which(rowSums(out != 0) == 0)
  if (length(bad)) {
    stop_input(arg, paste0(where, " are all zero in ", rows_phrase(bad),
      ": the gas needs at least one species."), rows = bad, call = call)
  }
  # Only the ratios matter; a gas whose largest fraction is far from 1 is
  # scaled so that sums over species neither overflow nor lose digits.
  top <- apply(out, 1L, max)
  far <- which(top < fraction_scale_range[1] | top > fraction_scale_range[2])
  out[far, ] <- out[far, , drop = FALSE] / top[far]
  out
}

check_species_names <- function(nm, species, call) {
  if (anyNA(nm) || any(nm == "")) {
    stop_input("fractions", "`fractions` must be named by species throughout; some names are empty.",
      call = call)
  }
  unknown <- setdiff(nm, species)
  if (length(unknown)) {
    stop_input("fractions", paste0("`fractions` names unknown species ",
      enumerate(backtick(unknown)), "; the species are ", paste(species, collapse = ", "), "."),
      call = call)
  }
  dup <- unique(nm[duplicated(nm)])
  if (length(dup)) {
    stop_input("fractions", paste0("`fractions` names ", enumerate(backtick(dup)),
      " more than once."), call = call)
  }
}

# Rows of equal composition (exactly equal doubles), as a list of row
# numbers per composition in order of first appearance.
composition_groups <- function(comp) {
  key <- do.call(paste, c(lapply(seq_len(ncol(comp)), function(j) sprintf("%a", comp[, j])),
    sep = " "))
  unname(split(seq_len(nrow(comp)), factor(key, levels = unique(key))))
}

# The mean molecular mass of each row's gas, kg: the mass-weighted sum in
# species order, divided by the sum of the fractions.
mean_molecular_mass <- function(comp) {
  mass <- species_masses[colnames(comp)]
  sum_mass <- numeric(nrow(comp))
  for (s in seq_len(ncol(comp))) sum_mass <- sum_mass + mass[[s]] * comp[, s]
  sum_mass / rowSums(comp)
}
