# aerodynamics(births = "hull"): the coefficients of births on the box
# within their joint errors and smaller errors, the same bits over threads,
# the fallback of a flat mesh, and the argument's check.

# The result without the thread time, which is the only value that varies.
values_of <- function(r) {
  r <- as.data.frame(r)
  r$seconds <- NULL
  attributes(r) <- attributes(r)[c("names", "row.names", "class")]
  r
}

test_that("births on the hull agree with births on the box, with smaller errors", {
  sphere <- example_mesh("sphere")
  d <- orbit(2, model = "dria", yaw = c(0, 0.4), p1 = 1, p2 = 1)
  args <- list(d, sphere, "dria", fractions = c(O = 0.8, N2 = 0.15, He = 0.05),
    particles = 30000, seed = c(8, 9), threads = 2)
  box <- do.call(aerodynamics, args)
  hull <- do.call(aerodynamics, c(args, births = "hull"))
  expect_identical(box$births, c("box", "box"))
  expect_identical(hull$births, c("hull", "hull"))
  for (k in c("CD", "CL", "CS", "CX", "CY", "CZ")) {
    joint <- sqrt(box[[paste0("se_", k)]]^2 + hull[[paste0("se_", k)]]^2)
    expect_true(all(abs(hull[[k]] - box[[k]]) <= 5 * joint + 1e-12), info = k)
  }
  expect_true(all(hull$se_CD < box$se_CD))
  # A convex body: every particle born on its hull hits it.
  expect_identical(hull$hit_fraction, c(1, 1))
  expect_identical(hull$A_ref, box$A_ref)
  # The same bits on one thread.
  one <- do.call(aerodynamics, c(modifyList(args, list(threads = 1)), births = "hull"))
  expect_identical(values_of(one), values_of(hull))
})

test_that("a flat mesh falls back to births on the box", {
  # A tilted panel (a panel in a coordinate plane is refused by every
  # engine: its box would have no depth).
  panel <- tempfile(fileext = ".stl")
  on.exit(unlink(panel))
  writeLines(c("solid panel",
    "facet normal -0.7071 0 0.7071", "outer loop", "vertex 0 0 0", "vertex 1 0 1",
    "vertex 1 1 1", "endloop", "endfacet",
    "facet normal -0.7071 0 0.7071", "outer loop", "vertex 0 0 0", "vertex 1 1 1",
    "vertex 0 1 0", "endloop", "endfacet", "endsolid panel"), panel)
  d <- orbit(1, pitch = 0.5)
  r <- aerodynamics(d, panel, fractions = c(O = 1), particles = 5000, seed = c(1, 2),
    threads = 1, births = "hull")
  expect_identical(r$births, "box")
  expect_true(r$CD > 0)
})

test_that("births must be \"box\" or \"hull\"", {
  cube <- example_mesh("cube")
  d <- orbit(1)
  for (bad in list("sphere", c("box", "hull", "x"), 1, NA_character_, NULL)) {
    err <- expect_error(aerodynamics(d, cube, fractions = c(O = 1), particles = 100,
      births = bad), class = "zarn_input_error")
    expect_match(conditionMessage(err), "births")
  }
})

test_that("births on the hull are the same bits on future workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = lib_env())
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit({
    future::plan(old_plan)
    if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs)
  })
  d <- orbit(3, yaw = c(0, 0.4, 0.8))
  satellite <- example_mesh("satellite")
  args <- list(d, satellite, fractions = c(O = 1, Ar = 0.1), particles = 20000,
    seed = c(4, 5), births = "hull")
  local <- do.call(aerodynamics, c(args, threads = 2))
  spread <- do.call(aerodynamics, c(args, threads = 1, parallel = "future"))
  expect_identical(values_of(spread), values_of(local))
  expect_identical(local$births, rep("hull", 3))
})
