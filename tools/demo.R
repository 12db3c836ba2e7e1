# A first run: drag coefficients of the example satellite in a low orbit.
#
# Conditions of a typical low Earth orbit near 400 km: orbital speed about
# 7.5 km/s, thermospheric temperature about 1000 K, a cool surface, and a gas
# that is mostly atomic oxygen with molecular nitrogen, helium and traces of
# the other species.
suppressPackageStartupMessages(library(zarn))

mesh <- system.file("extdata", "satellite.stl", package = "zarn")
fractions <- c(O = 0.80, O2 = 0.005, N = 0.01, N2 = 0.12, He = 0.064, H = 0.001)

deg <- pi / 180
conditions <- data.frame(
  model = c("Maxwell", "Maxwell", "Maxwell", "DRIA", "CLL", "Maxwell"),
  U = 7500, Ts = 300, Ta = 1000,
  yaw = c(0, 0, 0, 0, 0, 30) * deg,
  pitch = c(0, 0, 0, 0, 0, 10) * deg,
  param1 = c(0, 0.5, 1, 0.9, 0.9, 0),
  param2 = c(0, 0.5, 1, 0.9, 0.8, 0)
)
codes <- c(Maxwell = 0L, DRIA = 1L, CLL = 2L)

set.seed(2026)
started <- Sys.time()
cd <- numeric(nrow(conditions))
for (model in unique(conditions$model)) {
  rows <- which(conditions$model == model)
  X <- as.matrix(conditions[rows, c("U", "Ts", "Ta", "yaw", "pitch", "param1", "param2")])
  cd[rows] <- zarn:::run_zarn_C(X, fractions, mesh, codes[[model]])
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

shown <- data.frame(
  model = conditions$model,
  `U [m/s]` = conditions$U, `Ts [K]` = conditions$Ts, `Ta [K]` = conditions$Ta,
  `yaw [deg]` = conditions$yaw / deg, `pitch [deg]` = conditions$pitch / deg,
  param1 = conditions$param1, param2 = conditions$param2,
  Cd = sprintf("%.4f", cd), check.names = FALSE
)
cat("zarn demo: satellite.stl (box body with two solar panels), 1,000,000 test particles per row\n")
cat("gas mole fractions:", paste(names(fractions), fractions, sep = "=", collapse = ", "), "\n\n")
print(shown, row.names = FALSE)
cat(sprintf("\n%d samples in %.1f s on %d threads\n", nrow(conditions), elapsed,
  zarn:::get_max_threads()))
