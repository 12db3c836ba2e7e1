# Argument checks of drag_coefficient(): every bad input is rejected before
# any sample runs, with a classed error naming the argument, the rows and the
# expected form; good inputs reach the native routine in its own layout.

cube <- example_mesh("cube")

bad_meshes <- function() {
  dir <- tempfile("meshes-")
  dir.create(dir)
  good <- stl_lines(list(rbind(c(0, 0, 0), c(1, 0, 0), c(0, 1, 1))))
  path <- function(name) file.path(dir, name)
  list(
    dir = dir,
    flat = write_lines_raw(stl_lines(list(unit_triangle(), rbind(c(2, 0, 0), c(3, 0, 0),
      c(2, 1, 0)))), path("flat.stl")),
    short = write_lines_raw(replace(good, 5, "vertex 1 0"), path("short.stl")),
    word = write_lines_raw(replace(good, 2, "facet normal 0 zero 1"), path("word.stl")),
    header_only = write_lines_raw(c("solid x", "endsolid x"), path("header_only.stl")),
    not_finite = write_lines_raw(replace(good, 4, "vertex 0 0 1e999"), path("inf.stl")),
    binary_size = {
      p <- write_binary_stl(matrix(c(0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1), nrow = 1),
        path("cut.stl"))
      writeBin(readBin(p, "raw", 120), p)
      p
    }
  )
}

test_that("bad inputs are rejected with a classed error naming the argument and rows", {
  m <- bad_meshes()
  on.exit(unlink(m$dir, recursive = TRUE))
  two <- orbit(2)
  cll <- orbit(2, "cll", p1 = 0.5, p2 = 0.5)
  no_names <- unname(as.matrix(two))
  dup <- cbind(as.matrix(two), U = 1)

  # Each case: arguments that replace the defaults, the argument the error
  # must name, a pattern of its message and the rows it must report.
  cases <- data.frame(
    args = I(list(
      list(conditions = 1:3),
      list(conditions = no_names),
      list(conditions = dup),
      list(conditions = two[, -3]),
      list(conditions = cbind(two, alpha = 0.5)),
      list(conditions = orbit(2, "dria"), model = "cll"),
      list(conditions = transform(two, Ts = "300")),
      list(conditions = transform(two, U = c(7500, NA))),
      list(conditions = transform(two, pitch = c(Inf, 0))),
      list(conditions = transform(two, U = c(-1, 0))),
      list(conditions = transform(two, Ts = c(300, 0))),
      list(conditions = transform(two, Ta = c(-5, 1000))),
      list(conditions = transform(two, epsilon = c(0.5, 1.5))),
      list(conditions = orbit(2, "dria", p1 = c(-0.1, 1)), model = "dria"),
      list(conditions = transform(cll, alpha_n = c(1.2, 0.5)), model = "cll"),
      list(conditions = transform(cll, sigma_t = c(0.5, 2.5)), model = "cll"),
      list(model = "specular"),
      list(model = 3),
      list(model = c("maxwell", "cll")),
      list(fractions = c(0.5, 0.5, 0, 0)),
      list(fractions = c(O = 0.5, Ar = 0.5)),
      list(fractions = c(O = 0.5, 0.5)),
      list(fractions = c(O = 0.5, O = 0.5)),
      list(fractions = c(O = 1, N2 = -0.1)),
      list(fractions = c(O = NA, N2 = 1)),
      list(fractions = c(O = 0, N2 = 0)),
      list(fractions = "O"),
      list(fractions = NULL),
      list(mesh = file.path(m$dir, "nothing.stl")),
      list(mesh = m$dir),
      list(mesh = c(cube, cube)),
      list(mesh = m$flat),
      list(mesh = m$short),
      list(mesh = m$word),
      list(mesh = m$header_only),
      list(mesh = m$not_finite),
      list(mesh = m$binary_size),
      list(threads = 0),
      list(threads = 2.5),
      list(threads = "two"),
      list(threads = c(1, 2)),
      list(seeding = "rows"),
      list(parallel = "cluster"),
      list(parallel = "future"),
      list(seed = c(1, 2)),
      list(seeding = "row", seed = 1),
      list(seeding = "row", seed = c(-1, 5)),
      list(seeding = "row", row_ids = 1),
      list(seeding = "row", row_ids = c(4, 4)),
      list(seeding = "row", row_ids = c(0, 1)),
      list(verbose = "yes")
    )),
    argument = c(
      rep("conditions", 16), rep("model", 3), rep("fractions", 9), rep("mesh", 9),
      rep("threads", 4), "seeding", "parallel", "parallel", "seed", "seed", "seed",
      "row_ids", "row_ids", "row_ids", "verbose"),
    message = c(
      "must be a data frame or a matrix with the named columns U \\(speed, m/s\\), Ts",
      "must have column names",
      "more than one column named `U`",
      "lacks the column `Ta`; under the Maxwell model it needs",
      "has the column `alpha` \\(a parameter of the DRIA model\\) that the Maxwell model does not take",
      "lacks the columns `alpha_n` and `sigma_t`; under the CLL model",
      "`conditions\\$Ts` must be numeric; it is character",
      "`conditions\\$U` must be finite; row 2 holds NA",
      "`conditions\\$pitch` must be finite; row 1 holds Inf",
      "`conditions\\$U` \\(speed, m/s\\) must be positive; rows 1 and 2 hold -1 and 0",
      "`conditions\\$Ts` \\(surface temperature, K\\) must be positive; row 2 holds 0",
      "`conditions\\$Ta` \\(atmospheric temperature, K\\) must be positive; row 1 holds -5",
      "`conditions\\$epsilon` \\(fraction of specular reflection\\) must lie in \\[0, 1\\] under the Maxwell model; row 2 holds 1.5",
      "`conditions\\$alpha` .* must lie in \\[0, 1\\] under the DRIA model; row 1 holds -0.1",
      "`conditions\\$alpha_n` .* must lie in \\[0, 1\\] under the CLL model; row 1 holds 1.2",
      "`conditions\\$sigma_t` .* must lie in \\[0, 2\\] under the CLL model; row 2 holds 2.5",
      "`model` must be one of \"maxwell\", \"dria\", \"cll\" or a code 0, 1 or 2; got character \"specular\"",
      "`model` must be one of .* got numeric 3",
      "`model` must be one of .* got an object of class character and length 2",
      "six unnamed values in that order; got 4 unnamed values",
      "names unknown species `Ar`; the species are O, O2, N, N2, He, H",
      "some values have names and some do not",
      "names `O` more than once",
      "must not be negative; N2 is -0.1",
      "must be finite; O is NA",
      "all zero",
      "must be a vector named by species .* got character \"O\"",
      "`fractions` is missing: give the mole fractions by species name",
      "the file \".*nothing.stl\" does not exist",
      "is a directory, not a mesh file",
      "must be the path of a mesh file \\(one string\\) or a mesh from read_mesh\\(\\)",
      "is flat along z \\(every vertex has z = 0\\)",
      "\\(short.stl\\) cannot be read as a mesh: line 5 must give three numbers after \"vertex\", but reads \"vertex 1 0\"",
      "line 2 must give three numbers after \"facet normal\", but reads \"facet normal 0 zero 1\"",
      "\\(header_only.stl\\) holds no facet",
      "facet 1 holds coordinates that are not finite numbers",
      "\\(cut.stl\\) cannot be read as a mesh: it is binary STL without a whole facet \\(120 bytes\\)",
      "`threads` \\(or the option `zarn.threads`\\) must be one whole number of at least 1",
      "must be one whole number .* got numeric 2.5",
      "must be one whole number .* got character \"two\"",
      "must be one whole number .* got an object of class numeric and length 2",
      "`seeding` must be \"batch\" or \"row\"; got character \"rows\"",
      "`parallel` must be \"local\" or \"future\"; got character \"cluster\"",
      "parallel = \"future\" needs seeding = \"row\"",
      "`seed` is used only with seeding = \"row\"",
      "`seed` must be two whole numbers from 0 to 2147483647; got numeric 1",
      "`seed` must be two whole numbers",
      "`row_ids` must be 2 whole numbers from 1 to 2147483647, one per row of `conditions`; got numeric 1",
      "`row_ids` must all differ, else rows would share a random stream; row 2 repeats an earlier number",
      "`row_ids` must be 2 whole numbers",
      "`verbose` must be TRUE or FALSE; got character \"yes\""
    ),
    rows = I(c(
      rep(list(NULL), 7), list(2L), list(1L), list(1:2), list(2L), list(1L), list(2L),
      list(1L), list(1L), list(2L), rep(list(NULL), 19), list(1L),
      rep(list(NULL), 12), list(2L), list(NULL), list(NULL)
    )),
    stringsAsFactors = FALSE
  )
  defaults <- list(conditions = two, mesh = cube, model = "maxwell", fractions = c(O = 1))

  set.seed(42)
  before <- .Random.seed
  for (k in seq_len(nrow(cases))) {
    # A NULL drops the argument altogether.
    args <- defaults
    args[names(cases$args[[k]])] <- cases$args[[k]]
    args <- args[!vapply(args, is.null, NA)]
    err <- tryCatch(do.call(drag_coefficient, args), zarn_input_error = function(e) e)
    label <- sprintf("case %d (%s)", k, cases$message[k])
    expect_s3_class(err, "zarn_input_error")
    if (!inherits(err, "zarn_input_error")) next
    expect_identical(err$argument, cases$argument[k], label = label)
    expect_match(conditionMessage(err), cases$message[k], label = label)
    expect_identical(err$rows, cases$rows[[k]], label = label)
  }
  # Nothing ran: a batch would have drawn its seeds from R's generator.
  expect_identical(.Random.seed, before)
})

test_that("an unreadable mesh file is rejected", {
  path <- tempfile(fileext = ".stl")
  file.copy(cube, path)
  on.exit(unlink(path))
  Sys.chmod(path, "000")
  skip_if(file.access(path, 4L) == 0L, "file permissions are not enforced for this user")
  expect_error(drag_coefficient(orbit(), path, fractions = c(O = 1)),
    "cannot be read \\(permission denied\\)", class = "zarn_input_error")
})

test_that("fractions by name or in species order, and model names or codes, are accepted", {
  fr <- data.frame(
    given = I(list(c(N2 = 0.2, O = 0.8), c(He = 1), 1:6, c(H = 2, O2 = 0, N = 1e-3))),
    expected = I(list(c(0.8, 0, 0, 0.2, 0, 0), c(0, 0, 0, 0, 1, 0), as.double(1:6),
      c(0, 0, 1e-3, 0, 0, 2)))
  )
  for (k in seq_len(nrow(fr))) {
    expect_identical(zarn:::resolve_fractions(fr$given[[k]], NULL), fr$expected[[k]])
  }
  models <- list("maxwell", "Maxwell", "DRIA", "cll", 0, 1L, 2, c("maxwell", "dria", "cll"))
  codes <- c(0L, 0L, 1L, 2L, 0L, 1L, 2L, 0L)
  for (k in seq_along(models)) {
    expect_identical(zarn:::resolve_model(models[[k]], NULL), codes[k])
  }
})

test_that("columns are taken by name in any order, from a data frame or a matrix", {
  d <- orbit(2, "cll", yaw = c(0.1, 0.2), pitch = 0.3, p1 = 0.4, p2 = 1.5)
  expected <- cbind(U = c(7500, 7500), Ts = 300, Ta = 1000, yaw = c(0.1, 0.2), pitch = 0.3,
    alpha_n = 0.4, sigma_t = 1.5)
  shuffled <- d[, rev(names(d))]
  shuffled$Ts <- as.integer(shuffled$Ts)
  for (given in list(d, shuffled, as.matrix(shuffled))) {
    expect_identical(zarn:::check_conditions(given, 2L, NULL), expected)
  }
  empty <- zarn:::check_conditions(orbit(0), 0L, NULL)
  expect_identical(dim(empty), c(0L, 6L))
})

test_that("a batch reaches the entry point with the native column layout", {
  # One row per model, the parameters in shuffled column order and the
  # fractions by name; the raw entry point with the same generator state and
  # thread count must give the same value bit for bit.
  fractions <- c(He = 0.05, O = 0.8, N2 = 0.15)
  native <- c(0.8, 0, 0, 0.15, 0.05, 0)
  for (model in c("dria", "cll")) {
    d <- orbit(1, model, yaw = 0.2, pitch = -0.1, p1 = 0.7, p2 = 0.6)
    d <- d[, rev(names(d))]
    set.seed(17)
    api <- drag_coefficient(d, cube, model, fractions, threads = 1)
    X <- cbind(7500, 300, 1000, 0.2, -0.1, 0.7, if (model == "cll") 0.6)
    set.seed(17)
    raw <- raw_batch(X, fractions = native, model = match(model, c("maxwell", "dria", "cll")) - 1L)
    expect_identical(api, raw)
    expect_true(is.finite(api))
  }
})

test_that("an empty batch returns numeric(0) and draws nothing", {
  set.seed(5)
  before <- .Random.seed
  expect_identical(drag_coefficient(orbit(0), cube, fractions = c(O = 1)), numeric(0))
  expect_identical(drag_coefficient(orbit(0), cube, fractions = c(O = 1), seeding = "row"),
    numeric(0))
  expect_identical(.Random.seed, before)
})

test_that("a failure inside the batch is a zarn_native_error with the library's message", {
  # 1,700 tiny triangles in one cell overflow its facet list.
  tiny <- lapply(seq_len(1700), function(i) unit_triangle() * 1e-3 + 0.01 * i / 1700)
  frame <- list(rbind(c(-1, -1, -1), c(1, -1, -1), c(-1, 1, 1)))
  crowded <- write_lines_raw(stl_lines(c(frame, tiny)))
  on.exit(unlink(crowded))
  set.seed(1)
  # read_mesh() warns of it before the run.
  expect_warning(expect_error(drag_coefficient(orbit(), crowded, fractions = c(O = 1),
    threads = 2), "MAXFACETS is too low! Increase its value!", fixed = TRUE,
    class = "zarn_native_error"), "would stop with", class = "zarn_mesh_warning")
})
