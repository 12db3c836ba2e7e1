# Pressure coefficient on the example satellite at a yawed and pitched
# attitude, for the README.
#
# Run from the repository root after `make install`:
#   R_LIBS=.rlib Rscript tools/figure_surface.R [output.png]
# One row of 4,000,000 test particles of the second engine with surface
# maps; the values do not depend on the machine's thread count.
suppressPackageStartupMessages(library(zarn))

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path("man", "figures", "README-cp-satellite.png")

satellite <- system.file("extdata", "satellite.stl", package = "zarn")
# A low orbit near 400 km: orbital speed, thermospheric temperature, a cool
# surface, mostly atomic oxygen; diffuse re-emission.
fractions <- c(O = 0.80, O2 = 0.005, N = 0.01, N2 = 0.12, He = 0.064, H = 0.001)
leo <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 30 * pi / 180, pitch = 20 * pi / 180,
  epsilon = 0)
res <- aerodynamics(leo, satellite, "maxwell", fractions, particles = 4e6, seed = c(2026, 13),
  surface = TRUE)
maps <- surface_maps(res)
print(res)
d <- as.data.frame(maps)
print(d[order(-d$CD), c("facet", "area", "x", "y", "z", "Cp", "se_Cp", "Cf", "CD")][1:8, ],
  row.names = FALSE, digits = 4)

grDevices::png(out, width = 1800, height = 600, res = 150)
op <- graphics::par(mfrow = c(1, 2), mar = c(2.5, 0.5, 2, 0.5))
plot(maps, value = "Cp", border = "grey25", main = "Cp seen from upstream")
# A second view, from below and ahead: the undersides of the panels, which
# the flow pitched up by 20 degrees meets at a shallow angle.
plot(maps, value = "Cp", border = "grey25", view = c(10 * pi / 180, 60 * pi / 180),
  main = "Cp seen from below and ahead")
graphics::par(op)
invisible(grDevices::dev.off())
cat("wrote", out, "\n")
