# Row seeding over the future framework: two local workers give exactly what
# a local run gives.

test_that("a two-worker multisession plan reproduces a local run", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  # The workers find the package through the library path they inherit.
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = lib_env())
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit({
    future::plan(old_plan)
    if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs)
  })
  d <- orbit(3, yaw = c(0, 0.4, 0.8))
  cube <- example_mesh("cube")
  set.seed(12)
  local <- drag_coefficient(d, cube, fractions = c(O = 1), threads = 3, seeding = "row")
  set.seed(12)
  spread <- drag_coefficient(d, cube, fractions = c(O = 1), threads = 1, seeding = "row",
    parallel = "future")
  expect_identical(spread, local)
  # A binary mesh travels to the workers as the converted text.
  bin <- write_binary_stl(read_mesh(cube)$facets)
  on.exit(unlink(bin), add = TRUE)
  set.seed(12)
  expect_identical(drag_coefficient(d[2:3, ], bin, fractions = c(O = 1), threads = 1,
    seeding = "row", parallel = "future", row_ids = 2:3), local[2:3])
})
