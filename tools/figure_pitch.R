# Drag coefficient of the example satellite against pitch, for the README.
#
# Run from the repository root after `make install`:
#   R_LIBS=.rlib Rscript tools/figure_pitch.R [output.png]
# Fourteen samples (seven pitch angles, two gas-surface models) of 1,000,000
# test particles each; row seeding makes the figure independent of the
# machine's thread count.
suppressPackageStartupMessages(library(zarn))

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path("man", "figures", "README-cd-pitch.png")

mesh <- read_mesh(system.file("extdata", "satellite.stl", package = "zarn"))
# A low orbit near 400 km: orbital speed, thermospheric temperature, a cool
# surface, mostly atomic oxygen.
fractions <- c(O = 0.80, O2 = 0.005, N = 0.01, N2 = 0.12, He = 0.064, H = 0.001)
pitch_deg <- seq(0, 90, by = 15)
base <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = pitch_deg * pi / 180)

set.seed(2026)
diffuse <- drag_coefficient(cbind(base, epsilon = 0), mesh, "maxwell", fractions,
  seeding = "row")
set.seed(2026)
cll <- drag_coefficient(cbind(base, alpha_n = 0.9, sigma_t = 0.8), mesh, "cll", fractions,
  seeding = "row")
area <- projected_area(mesh, 0, base$pitch)

print(data.frame(pitch_deg, area = signif(area, 4), Cd_diffuse = round(diffuse, 4),
  Cd_cll = round(cll, 4)), row.names = FALSE)

dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
grDevices::png(out, width = 1400, height = 700, res = 150)
op <- graphics::par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1), cex.main = 1)
ylim <- range(0, diffuse, cll)
graphics::plot(pitch_deg, diffuse, type = "b", pch = 19, ylim = ylim, xaxt = "n",
  xlab = "pitch (degrees)", ylab = "drag coefficient",
  main = "satellite.stl at 7.5 km/s, Ta = 1000 K")
graphics::axis(1, at = pitch_deg)
graphics::lines(pitch_deg, cll, type = "b", pch = 17, lty = 2)
graphics::legend("bottomleft", c("Maxwell, epsilon = 0", "CLL, alpha_n = 0.9, sigma_t = 0.8"),
  pch = c(19, 17), lty = c(1, 2), bty = "n")
plot(mesh, yaw = 0, pitch = 30 * pi / 180, main = "seen along the flow at 30\u00b0 pitch")
graphics::par(op)
invisible(grDevices::dev.off())
cat("wrote", out, "\n")
