# Surface maps from R: the flat-plate closed form on a face of the cube, the
# facets adding up to the row, the same values whatever the threads or the
# workers, the drawing and the VTK file.

cube_maps <- function(d = orbit(2, yaw = c(0, 0.5), pitch = c(0, 0.3)), threads = 2,
                      particles = 60000, ...) {
  aerodynamics(d, example_mesh("cube"), fractions = c(O = 1), particles = particles,
    seed = c(7, 8), threads = threads, surface = TRUE, ...)
}

test_that("a face-on face of the cube has the flat-plate pressure, shear and energy flux", {
  res <- cube_maps(orbit(1), particles = 200000)
  maps <- as.data.frame(surface_maps(res))
  # The face x = 0 meets the flow along +x face-on: the one-sided flat-plate
  # fluxes of a drifting Maxwellian gas at speed ratio S, with diffuse
  # re-emission at Ts (Schaaf and Chambre).
  front <- maps[abs(maps$x) < 1e-12, ]
  expect_equal(nrow(front), 2L)
  m <- 2.65676e-26
  c_mp <- sqrt(2.7613e-23 * 1000 / m)
  S <- 7500 / c_mp
  erf <- function(x) 2 * pnorm(x * sqrt(2)) - 1
  flux <- exp(-S^2) + sqrt(pi) * S * (1 + erf(S))
  cp <- (S / sqrt(pi) * exp(-S^2) + (0.5 + S^2) * (1 + erf(S))) / S^2 +
    flux * sqrt(300 / 1000) / (2 * S^2)
  number <- 7.5e14 * c_mp * flux / (2 * sqrt(pi))
  vn3 <- c_mp^3 / sqrt(pi) * ((S^2 + 1) * exp(-S^2) / 2 + (S^3 + 1.5 * S) * sqrt(pi) / 2 *
    (1 + erf(S)))
  e_in <- 0.5 * m * 7.5e14 * (vn3 + c_mp^2 * number / 7.5e14)
  e_out <- number * 2.7613e-23 * 300
  ch <- (e_in - e_out) / (0.5 * 7.5e14 * m * 7500^3)
  expect_true(all(abs(front$Cp - cp) < 4.5 * front$se_Cp))
  expect_true(all(abs(front$Ch - ch) < 4.5 * front$se_Ch))
  expect_true(all(abs(front$flux - number) < 4.5 * front$se_flux))
  # Face-on: no mean shear, the pressure acts along -x.
  expect_true(all(front$Cf < 5 * front$se_Cf))
  expect_true(all(front$CX > 0))
})

test_that("the facets add up to the row and the coefficients do not change", {
  with_maps <- cube_maps()
  without <- aerodynamics(orbit(2, yaw = c(0, 0.5), pitch = c(0, 0.3)), example_mesh("cube"),
    fractions = c(O = 1), particles = 60000, seed = c(7, 8), threads = 3)
  cols <- c("CD", "CL", "CS", "CX", "CY", "CZ", "Cl", "Cm", "Cn", "se_CD", "A_ref")
  expect_identical(as.data.frame(with_maps)[cols], as.data.frame(without)[cols])
  d <- as.data.frame(surface_maps(with_maps))
  for (name in c("CD", "CX", "CY", "CZ")) {
    sums <- tapply(d[[name]], d$row, sum)
    expect_equal(as.vector(sums), with_maps[[name]], tolerance = 1e-12)
  }
  expect_equal(as.vector(tapply(d$hits, d$row, sum)),
    with_maps$hits_per_particle * with_maps$particles)
  expect_identical(as.data.frame(surface_maps(with_maps), row = 2),
    d[d$row == 2, ], ignore_attr = TRUE)
  # Births on the hull: the maps follow the rows' own flux scale.
  hull <- cube_maps(births = "hull")
  expect_identical(hull$births, c("hull", "hull"))
  h <- as.data.frame(surface_maps(hull))
  expect_equal(as.vector(tapply(h$CD, h$row, sum)), hull$CD, tolerance = 1e-12)
})

test_that("maps are the same on 1 and 5 threads, under a precision target and on workers", {
  d <- orbit(3, yaw = c(0, 0.5, 1), pitch = c(0, 0.3, -0.2))
  one <- surface_maps(cube_maps(d, threads = 1, precision = 0.01, particles = 1e5))
  five <- surface_maps(cube_maps(d, threads = 5, precision = 0.01, particles = 1e5))
  expect_identical(five$values, one$values)
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  spread <- with_multisession(surface_maps(cube_maps(d, threads = 1, precision = 0.01,
    particles = 1e5, parallel = "future")))
  expect_identical(spread$values, one$values)
})

test_that("plot() draws every value from any side, and write_vtk() writes a readable file", {
  maps <- surface_maps(cube_maps())
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  for (v in c("Cp", "Cf", "Ch", "hits", "flux", "CD")) {
    expect_identical(plot(maps, row = 2, value = v), maps)
  }
  expect_silent(plot(maps, view = c(pi, 0.2), limits = c(0, 3), border = "grey40"))

  file <- tempfile(fileext = ".vtk")
  expect_identical(write_vtk(maps, file, row = 2), file)
  lines <- readLines(file)
  expect_identical(lines[c(1, 3, 4)], c("# vtk DataFile Version 3.0", "ASCII",
    "DATASET POLYDATA"))
  expect_identical(lines[5], "POINTS 8 double")  # the cube's corners, once each
  at <- function(prefix) which(startsWith(lines, prefix))
  expect_identical(lines[at("POLYGONS")], "POLYGONS 12 48")
  expect_identical(lines[at("CELL_DATA")], "CELL_DATA 12")
  cp <- as.numeric(lines[at("SCALARS Cp ") + 1 + 1:12])
  expect_identical(cp, as.data.frame(maps, row = 2)$Cp)
  both <- readLines(write_vtk(maps, file))
  expect_true(all(c("SCALARS Cp_1 double 1", "SCALARS Cp_2 double 1",
    "VECTORS shear_2 double") %in% both))
})

test_that("surface arguments are checked", {
  maps <- surface_maps(cube_maps(orbit(1), particles = 5000))
  d <- orbit(1)
  cube <- example_mesh("cube")
  expect_error(aerodynamics(d, cube, fractions = c(O = 1), surface = NA),
    class = "zarn_input_error")
  plain <- aerodynamics(d, cube, fractions = c(O = 1), particles = 100, seed = c(1, 1))
  err <- expect_error(surface_maps(plain), class = "zarn_input_error")
  expect_match(conditionMessage(err), "surface = TRUE")
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  bad <- list(list(row = 2), list(row = 0.5), list(value = "pressure"), list(view = 1),
    list(limits = c(1, 0)), list(palette = "red"), list(interactive = NA))
  for (args in bad) {
    err <- expect_error(do.call(plot, c(list(maps), args)), class = "zarn_input_error")
    expect_identical(err$argument, names(args))
  }
  expect_error(write_vtk(plain, tempfile()), class = "zarn_input_error")
  expect_error(write_vtk(maps, c("a", "b")), class = "zarn_input_error")
  expect_error(as.data.frame(maps, row = 3), class = "zarn_input_error")
})

test_that("maps in a forked child, whose engine runs on threads of its own, equal the parent's", {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "suppressPackageStartupMessages(library(zarn))",
    paste("cube <-", deparse(example_mesh("cube"))),
    "d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = c(0, 0.5), pitch = 0.2, epsilon = 0)",
    paste("maps <- function() surface_maps(aerodynamics(d, cube, 'maxwell', c(O = 1),",
      "particles = 60000, seed = c(5, 6), threads = 4, surface = TRUE))$values"),
    "parent <- maps()",
    "kids <- parallel::mclapply(1:2, function(i) maps(), mc.cores = 2)",
    "cat('forked', all(vapply(kids, identical, NA, parent)), '\\n')"), script)
  out <- suppressWarnings(system2(rscript(), shQuote(script), stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(lib_env())), timeout = 120))
  expect_true("forked TRUE " %in% out, info = paste(out, collapse = "\n"))
})
