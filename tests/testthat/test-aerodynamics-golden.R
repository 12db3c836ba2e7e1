# Rows of aerodynamics() for fixed seed words and row numbers, recorded from
# the second engine's first validated build as exact doubles: the route from
# R's arguments (gas by name with argon, the CLL parameters' columns, the
# reference point and length, row numbers) to the engine must not move them.
test_that("aerodynamics() reproduces its recorded rows bit for bit", {
  sat <- system.file("extdata", "satellite.stl", package = "zarn")
  d <- data.frame(U = c(7500, 7200), Ts = 300, Ta = c(1000, 900), yaw = c(0.2, -0.4),
    pitch = c(0.1, 0.3), alpha_n = c(0.9, 0.5), sigma_t = c(0.8, 1.1))
  r <- aerodynamics(d, sat, "cll", c(O = 0.7, N2 = 0.2, He = 0.05, Ar = 0.05),
    particles = 20000, seed = c(7, 8), row_ids = c(4, 9), threads = 3,
    reference = list(point = c(0.1, 0, 0), length = 2), progress = FALSE)
  golden <- list(
    CD = c("0x1.1c70c2b33a8c2p+1", "0x1.24a84742e592ep+1"),
    CL = c("0x1.8ebb9f3e26e66p-5", "0x1.d2ec806c3c6ecp-3"),
    CS = c("-0x1.0521fd4cb1282p-4", "0x1.57a016ebbc182p-4"),
    Cm = c("0x1.dc15bc6e9cd79p-7", "0x1.574890f93844fp-5"),
    se_CD = c("0x1.101df9cd8e888p-5", "0x1.cb5105768f80cp-6"),
    A_ref = c("0x1.9f17615b7b42ep-1", "0x1.60cd1f09515f3p+0"))
  for (col in names(golden)) {
    expect_identical(r[[col]], as.numeric(golden[[col]]), label = col)
  }
})
