# Meshes from R: reading (ASCII and binary STL), summary, outline, projected
# area, and binary or in-memory meshes in a batch.

cube_path <- example_mesh("cube")
cube <- read_mesh(cube_path)

# The triangles of a mesh as a list of 3 x 3 vertex matrices.
triangles <- function(mesh) {
  lapply(seq_len(nrow(mesh$facets)), function(f) matrix(mesh$facets[f, 4:12], 3, byrow = TRUE))
}

test_that("read_mesh gives the reader's facet table of the unit cube and its grid", {
  expect_s3_class(cube, "zarn_mesh")
  expect_identical(colnames(cube$facets), c("normal_x", "normal_y", "normal_z", "v1_x", "v1_y",
    "v1_z", "v2_x", "v2_y", "v2_z", "v3_x", "v3_y", "v3_z", "area"))
  expect_identical(dim(cube$facets), c(12L, 13L))
  expect_identical(cube$facets[1, ], c(normal_x = -1, normal_y = 0, normal_z = 0, v1_x = 0,
    v1_y = 0, v1_z = 0, v2_x = 0, v2_y = 0, v2_z = 1, v3_x = 0, v3_y = 1, v3_z = 1, area = 0.5))
  expect_true(all(cube$facets[, "area"] == 0.5))
  expect_identical(cube$format, "ascii")
  expect_identical(cube$path, normalizePath(cube_path))

  s <- summary(cube)
  expect_identical(s$facets, 12L)
  expect_identical(s$surface_area, 6)
  expect_true(s$closed)
  expect_identical(s$degenerate, integer(0))
  # A box 10% larger than the cube on every side, and two cells per axis:
  # each facet spans the whole cube along two axes.
  expect_identical(s$domain[, "min"], c(x = 0 - 0.1, y = 0 - 0.1, z = 0 - 0.1))
  expect_identical(s$domain[, "max"], c(x = 1 + 0.1, y = 1 + 0.1, z = 1 + 0.1))
  expect_identical(s$cells, c(x = 2L, y = 2L, z = 2L))
  expect_output(print(cube), "<zarn_mesh> 12 facets, ascii STL")
  expect_output(print(s), "closed: +yes")
  expect_output(print(s), "grid: +2 x 2 x 2 cells")
})

test_that("the summary finds holes, flipped facets and degenerate facets", {
  tris <- triangles(cube)
  flipped <- tris
  flipped[[1]] <- flipped[[1]][c(1, 3, 2), ]
  sliver <- rbind(c(0, 0, 0), c(0.5, 0.5, 0.5), c(1, 1, 1))
  cases <- list(
    list(tris = tris, closed = TRUE, open = 0L, inconsistent = 0L, degenerate = integer(0)),
    # Three edges of the neighbours lose their partner.
    list(tris = tris[-1], closed = FALSE, open = 3L, inconsistent = 0L,
      degenerate = integer(0)),
    # The flipped facet runs along its three edges in the same direction as
    # its neighbours: three edges, each used twice the same way.
    list(tris = flipped, closed = TRUE, open = 0L, inconsistent = 6L, degenerate = integer(0)),
    list(tris = c(tris, list(sliver)), closed = FALSE, open = 3L, inconsistent = 0L,
      degenerate = 13L)
  )
  for (case in cases) {
    path <- write_lines_raw(stl_lines(case$tris))
    s <- summary(suppressMessages(read_mesh(path)))
    unlink(path)
    expect_identical(s$closed, case$closed)
    expect_identical(s$open_edges, case$open)
    expect_identical(s$inconsistent_edges, case$inconsistent)
    expect_identical(s$degenerate, case$degenerate)
  }
  expect_output(print(s), "closed: +no \\(3 edges used by one facet only\\)")
  expect_output(print(s), "degenerate: +1 facet of zero area \\(13\\)")
})

test_that("layouts the reader takes alike are accepted and read alike", {
  lines <- readLines(cube_path)
  variants <- list(
    crlf = paste0(lines, "\r"),
    tabs = sub("^ +", "\t", lines),
    trailing_blank_lines = c(lines, rep("", 6)),
    other_keywords = sub("^ *vertex", "VERTEX", sub("^facet normal", "FACET NORMAL", lines)),
    spaced_numbers = gsub(" ", "   ", lines)
  )
  for (name in names(variants)) {
    path <- write_lines_raw(variants[[name]])
    m <- read_mesh(path)
    unlink(path)
    expect_identical(m$facets, cube$facets, label = name)
  }
})

test_that("a binary STL file reads as its ASCII twin, single precision kept exactly", {
  before <- zarn_temp_files()
  bin <- write_binary_stl(cube$facets)
  on.exit(unlink(bin))
  from_binary <- read_mesh(bin)
  expect_identical(from_binary$format, "binary")
  expect_identical(from_binary$facets, cube$facets)

  # Values that single precision cannot hold come back as their nearest
  # single-precision number, exactly.
  satellite <- read_mesh(example_mesh("satellite"))
  bin2 <- write_binary_stl(satellite$facets)
  on.exit(unlink(bin2), add = TRUE)
  sat_binary <- read_mesh(bin2)
  expect_identical(unname(sat_binary$facets[, 1:12]),
    matrix(as_single(satellite$facets[, 1:12]), ncol = 12))
  expect_false(identical(sat_binary$facets[, 1:12], satellite$facets[, 1:12]))
  expect_identical(zarn_temp_files(), before)
})

test_that("an ASCII path, its binary twin and a zarn_mesh give the same batch", {
  bin <- write_binary_stl(cube$facets)
  on.exit(unlink(bin))
  before <- zarn_temp_files()
  d <- orbit(1, yaw = 0.3, pitch = 0.1)
  run <- function(mesh) {
    set.seed(23)
    drag_coefficient(d, mesh, fractions = c(O = 0.9, He = 0.1), threads = 1)
  }
  from_path <- run(cube_path)
  expect_identical(run(bin), from_path)
  expect_identical(run(cube), from_path)
  expect_true(is.finite(from_path))
  expect_identical(zarn_temp_files(), before)
})

test_that("the temporary copy of a binary mesh is removed when the batch fails", {
  tiny <- lapply(seq_len(1700), function(i) unit_triangle() * 1e-3 + 0.01 * i / 1700)
  frame <- list(rbind(c(-1, -1, -1), c(1, -1, -1), c(-1, 1, 1)))
  ascii <- write_lines_raw(stl_lines(c(frame, tiny)))
  crowded <- write_binary_stl(suppressWarnings(read_mesh(ascii))$facets)
  on.exit(unlink(c(ascii, crowded)))
  before <- zarn_temp_files()
  set.seed(1)
  expect_warning(expect_error(drag_coefficient(orbit(), crowded, fractions = c(O = 1),
    threads = 1), "MAXFACETS is too low!", class = "zarn_native_error"),
    class = "zarn_mesh_warning")
  expect_identical(zarn_temp_files(), before)
})

test_that("projected areas match the shadows of the cube and the sphere", {
  # Face on, the raster samples on the diagonal shared by a face's two
  # triangles lie on an edge of both and are not counted: 4096 of 4096^2.
  expect_identical(projected_area(cube, 0, 0), 1 - 1 / 4096)
  cases <- data.frame(
    yaw = c(pi / 4, 0, 0, pi / 2),
    pitch = c(0, pi / 4, pi / 2, 0),
    expected = c(sqrt(2), sqrt(2), 1, 1)
  )
  areas <- projected_area(cube, cases$yaw, cases$pitch)
  expect_equal(areas, cases$expected, tolerance = 1e-3)
  for (k in seq_len(nrow(cases))) {
    expect_identical(projected_area(cube_path, cases$yaw[k], cases$pitch[k]), areas[k])
  }
  expect_identical(projected_area(cube, yaw = c(0, pi / 4)), projected_area(cube, c(0, pi / 4), 0))
  expect_identical(projected_area(cube, numeric(0)), numeric(0))

  # A sphere of radius 1 casts a disc of area pi; the icosphere's faceting
  # makes its outline a polygon slightly inside the circle.
  sphere <- read_mesh(example_mesh("sphere"))
  expect_equal(projected_area(sphere, 0.4, -0.3), pi, tolerance = 5e-3)

  expect_error(projected_area(cube, c(0, NA)), "element 2 is not", class = "zarn_input_error")
  expect_error(projected_area(cube, 1:2, 1:3), "cannot be recycled", class = "zarn_input_error")
  expect_error(projected_area("no-such.stl"), "`mesh`: the file", class = "zarn_input_error")
})

test_that("the outline is the silhouette seen along the flow", {
  # Face on, the front face's four sides; the square's diagonal and the
  # side faces seen edge-on are not part of it.
  face_on <- zarn:::mesh_view(cube$facets, 0, 0)$outline
  expect_identical(nrow(face_on), 4L)
  lengths <- sqrt((face_on$to_h - face_on$from_h)^2 + (face_on$to_u - face_on$from_u)^2)
  expect_equal(lengths, rep(1, 4))
  # Seen across a vertical edge, two faces face the flow: their top and
  # bottom sides and the two far vertical edges, the shared edge in between
  # is inside the outline.
  corner <- zarn:::mesh_view(cube$facets, pi / 4, 0)$outline
  expect_identical(nrow(corner), 6L)
  expect_equal(range(c(corner$from_h, corner$to_h)), c(-1, 1) * sqrt(2) / 2)

  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(cube, yaw = 0.3, pitch = 0.2))
  expect_error(plot(cube, yaw = "north"), "`yaw` must be one finite angle",
    class = "zarn_input_error")
})
