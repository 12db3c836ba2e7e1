# A first run: drag coefficients of the example satellite in a low orbit.
#
# Conditions of a typical low Earth orbit near 400 km: orbital speed about
# 7.5 km/s, thermospheric temperature about 1000 K, a cool surface, and a gas
# that is mostly atomic oxygen with molecular nitrogen, helium and traces of
# the other species. Only the package's checked functions are used; row
# seeding makes every value independent of the machine's thread count.
suppressPackageStartupMessages(library(zarn))

mesh <- read_mesh(system.file("extdata", "satellite.stl", package = "zarn"))
fractions <- c(O = 0.80, O2 = 0.005, N = 0.01, N2 = 0.12, He = 0.064, H = 0.001)

deg <- pi / 180
flow <- data.frame(
  U = 7500, Ts = 300, Ta = 1000,
  yaw = c(0, 0, 0, 0, 0, 30) * deg,
  pitch = c(0, 0, 0, 0, 0, 10) * deg
)
# Each row's model and its parameters, by the names drag_coefficient() takes.
models <- list(
  list(model = "maxwell", parameters = list(epsilon = 0)),
  list(model = "maxwell", parameters = list(epsilon = 0.5)),
  list(model = "maxwell", parameters = list(epsilon = 1)),
  list(model = "dria", parameters = list(alpha = 0.9)),
  list(model = "cll", parameters = list(alpha_n = 0.9, sigma_t = 0.8)),
  list(model = "maxwell", parameters = list(epsilon = 0))
)
seed <- c(2026L, 1L)

started <- Sys.time()
cd <- numeric(nrow(flow))
for (model in unique(vapply(models, `[[`, "", "model"))) {
  rows <- which(vapply(models, `[[`, "", "model") == model)
  conditions <- cbind(flow[rows, ], do.call(rbind, lapply(models[rows], function(m) {
    as.data.frame(m$parameters)
  })))
  # The rows' numbers in the whole table select their generators, so the
  # split by model does not change a value.
  cd[rows] <- drag_coefficient(conditions, mesh, model, fractions, seeding = "row",
    seed = seed, row_ids = rows)
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

labels <- c(maxwell = "Maxwell", dria = "DRIA", cll = "CLL")
shown <- data.frame(
  model = labels[vapply(models, `[[`, "", "model")],
  `U [m/s]` = flow$U, `Ts [K]` = flow$Ts, `Ta [K]` = flow$Ta,
  `yaw [deg]` = flow$yaw / deg, `pitch [deg]` = flow$pitch / deg,
  parameters = format(vapply(models, function(m) {
    paste(names(m$parameters), "=", unlist(m$parameters), collapse = ", ")
  }, "")),
  Cd = sprintf("%.4f", cd), check.names = FALSE
)
cat("zarn demo: satellite.stl (box body with two solar panels), 1,000,000 test particles per row\n")
cat("gas mole fractions:", paste(names(fractions), fractions, sep = "=", collapse = ", "), "\n\n")
options(width = 120)
print(shown, row.names = FALSE)
cat(sprintf("\n%d samples in %.1f s\n", nrow(flow), elapsed))
