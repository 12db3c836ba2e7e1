# Mesh reading and checking through the R functions, each case in a fresh R
# process so that its peak resident size is its own: read_mesh() of a
# 327,680-facet mesh in ASCII STL, binary STL and OBJ (files written into a
# scratch directory first), and the checks (normals, topology, grid load)
# of a 1,048,576-facet table, and the mesh of a one-row call on the
# 1,310,720-facet icosphere when the bench build has written it. Run by
# `make bench` after the package is installed; prints one line per case
# with seconds and peak MiB.

lib <- Sys.getenv("R_LIBS")
rscript <- file.path(R.home("bin"), "Rscript")
dir <- tempfile("zarn-mesh-bench-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

# A latitude-longitude sphere of radius 1: `rings` bands of `segments`
# quads, two triangles each, counter-clockwise seen from outside.
sphere_facets <- function(rings, segments) {
  theta <- seq(0.05, pi - 0.05, length.out = rings + 1L)
  phi <- seq(0, 2 * pi, length.out = segments + 1L)[-(segments + 1L)]
  vx <- function(i, j) cbind(sin(theta[i]) * cos(phi[j]), sin(theta[i]) * sin(phi[j]), cos(theta[i]))
  g <- expand.grid(j = seq_len(segments), i = seq_len(rings))
  i <- g$i
  j <- g$j
  j2 <- j %% segments + 1L
  a <- vx(i, j)
  b <- vx(i + 1L, j)
  c <- vx(i + 1L, j2)
  d <- vx(i, j2)
  tri <- rbind(cbind(a, b, c), cbind(a, c, d))
  zarn:::native_facet_table(cbind(zarn:::native_winding_normals(
    zarn:::native_facet_table(cbind(0, 0, 0, tri))), tri))
}

library(zarn, lib.loc = lib)
facets <- sphere_facets(256L, 640L)
stl <- file.path(dir, "sphere.stl")
writeBin(zarn:::native_canonical_stl(facets), stl)
bin <- file.path(dir, "sphere_binary.stl")
con <- file(bin, "wb")
writeBin(charToRaw(formatC("binary", width = -80)), con)
writeBin(nrow(facets), con, size = 4L, endian = "little")
rec <- rbind(matrix(writeBin(as.vector(t(facets[, 1:12])), raw(), size = 4L, endian = "little"),
  nrow = 48L), as.raw(0), as.raw(0))
writeBin(as.vector(rec), con)
close(con)
obj <- file.path(dir, "sphere.obj")
v <- rbind(facets[, 4:6], facets[, 7:9], facets[, 10:12])
n <- nrow(facets)
writeLines(c(sprintf("v %.9g %.9g %.9g", v[, 1], v[, 2], v[, 3]),
  sprintf("f %d %d %d", 1:n, n + 1:n, 2 * n + 1:n)), obj)
big <- file.path(dir, "big.rds")
saveRDS(sphere_facets(512L, 1024L), big)

case <- function(label, code) {
  script <- file.path(dir, "case.R")
  writeLines(c(sprintf("library(zarn, lib.loc = %s)", deparse(lib)), code,
    "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "cat(sprintf('%.2f %s', t, gsub('[^0-9]', '', hwm)), '\\n')"), script)
  out <- system2(rscript, script, stdout = TRUE)
  v <- strsplit(trimws(out[length(out)]), " ")[[1]]
  cat(sprintf("%-44s %7s s  %7.0f MiB peak\n", label, v[1], as.numeric(v[2]) / 1024))
}
cat(sprintf("files: ASCII STL %.0f MB, binary STL %.0f MB, OBJ %.0f MB\n",
  file.size(stl) / 1e6, file.size(bin) / 1e6, file.size(obj) / 1e6))
case("R process alone", "t <- 0")
for (f in c(stl, bin, obj)) {
  case(sprintf("read_mesh(), 327,680 facets, %s", basename(f)),
    sprintf("t <- system.time(m <- suppressMessages(read_mesh(%s)))[['elapsed']]", deparse(f)))
}
case("checks of 1,048,576 facets (normals, edges)", c(
  sprintf("f <- readRDS(%s)", deparse(big)),
  "t <- system.time({zarn:::native_mesh_normals(f, 1e-4, 1e-3); zarn:::native_mesh_topology(f)})[['elapsed']]"))
case("grid load of 1,048,576 facets", c(
  sprintf("f <- readRDS(%s)", deparse(big)),
  "t <- system.time(zarn:::native_grid_load(f))[['elapsed']]"))
# The mesh of a one-row call on the 1,310,720-facet icosphere that `make
# bench` writes into the build (424 MB of ASCII STL), read and checked as a
# call does, beside the library's own reader of the same file.
ico8 <- Sys.getenv("ZARN_BENCH_ICO8", file.path("build", "bench", "sphere8.stl"))
if (file.exists(ico8)) {
  case("library reader, 1,310,720 facets", sprintf(
    "t <- system.time(zarn:::native_read_facets(%s))[['elapsed']]", deparse(ico8)))
  case("mesh of a call, 1,310,720 facets", sprintf(
    "t <- system.time(zarn:::mesh_for_call(%s, NULL))[['elapsed']]", deparse(ico8)))
}
