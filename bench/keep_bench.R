# Calls on a mesh read once, prepared (prepare_mesh()) or not: one R process
# reads the mesh, then times `calls` one-row calls of one function, each at a
# new flow angle (a drag database's rows) or all at one angle, and the R-side
# part of a call (mesh_for_call(), R's checks of the object and, on a
# prepared mesh, the comparison of its table with the kept one) alone.
#   Rscript bench/keep_bench.R MESH drag|aero THREADS CALLS prepared|plain [same]
# Prints one line per call (seconds), the R-side part, the kept set-ups'
# bytes and the process's peak resident size (VmHWM).
args <- commandArgs(TRUE)
mesh_path <- args[1]
what <- args[2]
threads <- as.integer(args[3])
calls <- as.integer(args[4])
prepared <- identical(args[5], "prepared")
same_angle <- identical(args[6], "same")
suppressPackageStartupMessages(library(zarn))
t_read <- system.time(m <- suppressMessages(read_mesh(mesh_path)))[["elapsed"]]
if (prepared) m <- prepare_mesh(m)
row <- function(i) {
  yaw <- if (same_angle) 0.3 else 0.3 + 0.01 * i
  data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = yaw, pitch = -0.2, epsilon = 0.2)
}
one_call <- function(i) {
  if (what == "drag") {
    drag_coefficient(row(i), m, "maxwell", c(O = 0.8, N2 = 0.2), threads = threads,
      seeding = "row", seed = c(1, i), progress = FALSE)
  } else {
    aerodynamics(row(i), m, "maxwell", c(O = 0.8, N2 = 0.2), particles = 1e6,
      seed = c(1, i), threads = threads, progress = FALSE)$CD
  }
}
times <- numeric(calls)
values <- numeric(calls)
for (i in seq_len(calls)) {
  times[i] <- system.time(values[i] <- one_call(i))[["elapsed"]]
}
# The R-side part as a local call takes it: on a prepared mesh with a kept
# set-up, the one pass that compares the table with the kept one (where the
# installed package has it).
r_side_call <- function() {
  if ("use" %in% names(formals(zarn:::mesh_for_call))) {
    zarn:::mesh_for_call(m, NULL, use = if (what == "drag") "library" else "engine",
      threads = threads)
  } else {
    zarn:::mesh_for_call(m, NULL)
  }
}
r_side <- min(vapply(1:3, function(i) system.time(r_side_call())[["elapsed"]], 0))
hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024
k <- if (prepared) zarn:::native_kept_info(m$kept) else NULL
cat(sprintf("%s %s T=%d %s%s read %.2f s\n", basename(mesh_path), what, threads,
  if (prepared) "prepared" else "plain", if (same_angle) " same-angle" else "", t_read))
cat("calls:", sprintf("%.3f", times), "\n")
cat(sprintf("R side %.3f s; kept MiB: library %.1f engine %.1f; VmHWM %.0f MiB\n", r_side,
  if (is.null(k)) 0 else k$library_bytes / 2^20, if (is.null(k)) 0 else k$engine_bytes / 2^20, hwm))
cat("values:", sprintf("%a", values), "\n")
