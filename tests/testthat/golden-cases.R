# The golden batches: fixed seeds, three models, non-zero yaw and pitch, a
# mixture, thread counts 1 and 3, two meshes. Shared by the golden test and
# by tools/record_golden.R, which wrote tests/testthat/fixtures/golden.csv
# from the first complete build.
golden_fractions <- c(0.78, 0.01, 0.02, 0.14, 0.045, 0.005)

golden_batches <- function() {
  base <- cbind(
    U = c(7500, 7200, 7800),
    Ts = c(300, 250, 400),
    Ta = c(1000, 800, 1200),
    yaw = c(0, 0.35, -1.1),
    pitch = c(0, -0.2, 0.6)
  )
  list(
    list(model = 0L, X = cbind(base, p1 = c(0, 0.5, 1))),
    list(model = 1L, X = cbind(base, p1 = c(0.9, 1, 0.5))),
    list(model = 2L, X = cbind(base, p1 = c(0.9, 1, 0.3), p2 = c(0.8, 1, 1.6)))
  )
}

golden_meshes <- c("cube", "satellite")
golden_threads <- c(1L, 3L)

# All golden values, in a fixed order, as a data frame.
run_golden <- function(mesh_path) {
  out <- list()
  for (mesh in golden_meshes) {
    for (threads in golden_threads) {
      for (b in golden_batches()) {
        set.seed(20261221)
        old <- zarn:::set_max_threads(threads)
        cd <- tryCatch(
          zarn:::run_zarn_C(b$X, golden_fractions, mesh_path(mesh), b$model),
          finally = zarn:::set_max_threads(old)
        )
        out[[length(out) + 1L]] <- data.frame(
          mesh = mesh, threads = threads, model = b$model, row = seq_along(cd),
          cd = sprintf("%.17g", cd), stringsAsFactors = FALSE
        )
      }
    }
  }
  do.call(rbind, out)
}
