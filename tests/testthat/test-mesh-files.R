# Real-world mesh files: every format, the faults exporters leave in them,
# the checks and warnings of read_mesh(), and the copy each batch reads.

cube_path <- example_mesh("cube")
cube <- read_mesh(cube_path)
vertices_of <- function(f) f[, 4:12]

# Writers of the other formats, one face per facet of a facet table.
write_obj <- function(f, path = tempfile(fileext = ".obj"), negative = TRUE) {
  n <- nrow(f)
  v <- rbind(f[, 4:6], f[, 7:9], f[, 10:12])[as.vector(rbind(1:n, n + 1:n, 2 * n + 1:n)), ]
  vl <- sprintf("v %.17g %.17g %.17g", v[, 1], v[, 2], v[, 3])
  lines <- if (negative) {
    # Each face right after its vertices, counted back from the latest.
    c("# written by the test", "o body", "vn 0 0 1",
      unlist(lapply(1:n, function(k) c(vl[3 * k - 2], vl[3 * k - 1], vl[3 * k],
        "f -3//1 -2//1 -1//1"))))
  } else {
    c("# written by the test", "mtllib none.mtl", "o body", vl, "vn 0 0 1", "vt 0 0",
      sprintf("f %d/1/1 %d/1/1 %d/1/1", 3 * (1:n) - 2, 3 * (1:n) - 1, 3 * (1:n)))
  }
  writeLines(lines, path)
  path
}

write_ply <- function(f, path = tempfile(fileext = ".ply"), encoding = "ascii") {
  n <- nrow(f)
  v <- rbind(f[, 4:6], f[, 7:9], f[, 10:12])[as.vector(rbind(1:n, n + 1:n, 2 * n + 1:n)), ]
  header <- c("ply", paste("format", encoding, "1.0"), "comment test",
    paste("element vertex", 3 * n), "property double x", "property double y",
    "property double z", "property uchar red", paste("element face", n),
    "property list uchar int vertex_indices", "end_header")
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(charToRaw(paste0(paste(header, collapse = "\n"), "\n")), con)
  if (encoding == "ascii") {
    writeBin(charToRaw(paste0(paste(c(sprintf("%.17g %.17g %.17g 7", v[, 1], v[, 2], v[, 3]),
      sprintf("3 %d %d %d", 3 * (1:n) - 3, 3 * (1:n) - 2, 3 * (1:n) - 1)), collapse = "\n"),
      "\n")), con)
  } else {
    endian <- if (encoding == "binary_big_endian") "big" else "little"
    for (k in seq_len(nrow(v))) {
      writeBin(as.double(v[k, ]), con, size = 8L, endian = endian)
      writeBin(as.raw(7), con)
    }
    for (k in seq_len(n)) {
      writeBin(as.raw(3), con)
      writeBin(as.integer(3 * k - 3:1), con, size = 4L, endian = endian)
    }
  }
  path
}

gzip_file <- function(path, out = tempfile(fileext = ".stl.gz")) {
  con <- gzfile(out, "wb")
  writeBin(readBin(path, "raw", file.size(path)), con)
  close(con)
  out
}

test_that("one body through every format gives one facet table and one drag coefficient", {
  f <- cube$facets
  files <- list(
    stl = cube_path,
    binary = write_binary_stl(f),
    obj = write_obj(f),
    obj_positive = write_obj(f, negative = FALSE),
    ply = write_ply(f),
    ply_le = write_ply(f, encoding = "binary_little_endian"),
    ply_be = write_ply(f, encoding = "binary_big_endian"),
    gz = gzip_file(cube_path),
    # The format is taken from the content: an OBJ file named .stl.
    misnamed = {
      p <- tempfile(fileext = ".stl")
      file.copy(write_obj(f), p)
      p
    }
  )
  on.exit(unlink(unlist(files[-1])))
  d <- orbit(2, yaw = 0.3, pitch = 0.1)
  run <- function(mesh) {
    set.seed(3)
    drag_coefficient(d, mesh, fractions = c(O = 0.9, N2 = 0.1), threads = 1)
  }
  reference <- run(cube_path)
  formats <- c(stl = "ascii", binary = "binary", obj = "obj", obj_positive = "obj", ply = "ply",
    ply_le = "ply", ply_be = "ply", gz = "ascii", misnamed = "obj")
  for (name in names(files)) {
    m <- read_mesh(files[[name]])
    expect_identical(m$format, formats[[name]], label = name)
    # The cube's normals are exact unit vectors, so the vertex order gives
    # them bit for bit where a format has none.
    expect_identical(m$facets, cube$facets, label = name)
    expect_identical(run(files[[name]]), reference, label = name)
  }
  expect_true(read_mesh(files$gz)$gzip)
  expect_output(print(read_mesh(files$ply_be)), "PLY \\(binary_big_endian\\)")
})

test_that("the faults exporters leave are read, repaired or refused with a clear message", {
  lines <- readLines(cube_path)
  normal_line <- grep("facet normal", lines)
  f <- cube$facets
  inward <- cbind(-f[, 1:3], f[, 4:6], f[, 10:12], f[, 7:9])
  open_box <- f[-(1:2), ]
  # A fin of no thickness on the cube: one triangle, written once per side.
  fin <- rbind(c(0, -1, 0, 1, 0.5, 0, 2, 0.5, 0, 1, 0.5, 1), c(0, 1, 0, 1, 0.5, 0, 1, 0.5, 1, 2, 0.5, 0))
  panel <- rbind(f[, 1:12], fin)
  quads <- c("v 0 0 0", "v 1 0 0", "v 1 1 0", "v 0 1 0", "v 0 0 1", "v 1 0 1", "v 1 1 1",
    "v 0 1 1", "g bottom", "f 1 4 3 2", "g top", "f -4 -3 -2 -1", "g sides", "f 1 2 6 5",
    "f 2 3 7 6", "f 3 4 8 7", "f 4 1 5 8")
  two_solids <- c(lines[1:(7 * 6 + 1)], "endsolid a", "", "solid b", lines[(7 * 6 + 2):length(lines)])
  w <- function(x) write_lines_raw(x, tempfile(fileext = ".stl"))
  bin <- function(count = nrow(f), extra = raw(0)) {
    p <- write_binary_stl(f)
    b <- readBin(p, "raw", file.size(p))
    b[81:84] <- writeBin(as.integer(count), raw(), size = 4L, endian = "little")
    writeBin(c(b, extra), p)
    p
  }
  cases <- list(
    list(name = "zero normals", file = w(replace(lines, normal_line, "facet normal 0 0 0")),
      message = "12 facets \\(1, 2, 3, 4, 5 and 7 more\\) have the normal 0 0 0", same = TRUE),
    list(name = "tabs", file = w(gsub(" ", "\t", lines)), same = TRUE),
    list(name = "blank lines", file = w(as.vector(rbind(lines, ""))), same = TRUE),
    list(name = "CR LF", file = w(paste0(lines, "\r")), same = TRUE),
    list(name = "two solids", file = w(two_solids), same = TRUE, parts = c("zarn", "b")),
    list(name = "no final line feed",
      file = write_lines_raw(lines, final_newline = FALSE), same = TRUE),
    list(name = "binary count 0", file = bin(0), same = TRUE,
      warning = "the header gives 0 facets, but the file holds 12; the count was taken from the file's size"),
    list(name = "binary trailing bytes", file = bin(extra = as.raw(1:7)), same = TRUE,
      warning = "7 bytes after the last facet were ignored"),
    list(name = "flipped face", file = w(replace(lines, normal_line[1], "facet normal 1 0 0")),
      warning = "the normals of 1 facet \\(1\\) point more than 90 degrees away"),
    list(name = "all inward", file = write_binary_stl(inward),
      error = "the normals point inwards.*flip = TRUE"),
    list(name = "inward normals, outward order", file = write_binary_stl(cbind(-f[, 1:3], f[, 4:12])),
      error = "the normals point inwards.*normals = \"winding\""),
    list(name = "OBJ quads", file = write_lines_raw(quads, tempfile(fileext = ".obj")),
      facets = 12L, closed = TRUE, parts = c("bottom", "top", "sides")),
    list(name = "open box", file = write_binary_stl(open_box),
      message = "an open surface \\(4 edges used by one facet only\\)"),
    list(name = "zero-thickness panel", file = write_binary_stl(panel),
      message = "1 zero-thickness panel pair \\(facets 14 lie on 13 facing the other way\\)"),
    list(name = "cut short", file = w(lines[1:20]),
      error = "the file ends inside the facet begun at line 16 \\(is it cut short, or still being written\\?\\)"),
    list(name = "not a mesh", file = w(c("hello", "world")),
      error = "it is text but neither ASCII STL"),
    list(name = "line feeds", file = {
      p <- tempfile()
      writeBin(c(charToRaw("solid bomb\n"), rep(as.raw(10L), 5e6)), p)
      p
    }, error = "holds no facet"),
    list(name = "zero bytes", file = {
      p <- tempfile()
      writeBin(raw(1e6), p)
      p
    }, error = "only zero bytes where the facets of binary STL should be")
  )
  on.exit(unlink(vapply(cases, `[[`, "", "file")))
  for (case in cases) {
    label <- case$name
    read <- function() read_mesh(case$file)
    if (!is.null(case$error)) {
      err <- expect_error(suppressWarnings(read()), class = "zarn_input_error", label = label)
      expect_match(conditionMessage(err), case$error, label = label)
      expect_match(conditionMessage(err), basename(case$file), fixed = TRUE, label = label)
      next
    }
    m <- NULL
    if (!is.null(case$warning)) {
      expect_warning(m <- read(), case$warning, class = "zarn_mesh_warning", label = label)
    } else if (!is.null(case$message)) {
      expect_message(m <- read(), case$message, class = "zarn_mesh_message", label = label)
    } else {
      expect_silent(m <- read())
    }
    if (isTRUE(case$same)) expect_identical(m$facets, cube$facets, label = label)
    if (!is.null(case$facets)) expect_identical(nrow(m$facets), case$facets, label = label)
    if (!is.null(case$closed)) expect_identical(summary(m)$closed, case$closed, label = label)
    if (!is.null(case$parts)) expect_identical(m$parts$names, case$parts, label = label)
  }
})

test_that("the specified layout gives drag_coefficient() the values of the raw entry", {
  for (name in c("satellite", "sphere")) {
    path <- example_mesh(name)
    X <- cbind(7200, 250, 800, 0.35, -0.2, 0.5)
    set.seed(11)
    raw <- raw_batch(X, fractions = c(0.78, 0.01, 0.02, 0.14, 0.045, 0.005), mesh = path)
    set.seed(11)
    api <- drag_coefficient(data.frame(U = 7200, Ts = 250, Ta = 800, yaw = 0.35, pitch = -0.2,
      epsilon = 0.5), path, fractions = c(0.78, 0.01, 0.02, 0.14, 0.045, 0.005), threads = 1)
    expect_identical(api, raw, label = name)
  }
})

test_that("disagreeing normals stop a batch until they are repaired or accepted", {
  lines <- readLines(cube_path)
  at <- grep("facet normal", lines)
  # Facet 1 flipped, facet 5 tilted by 0.01 rad and facet 9 twice too long.
  n <- cube$facets[, 1:3]
  tilt <- cos(0.01) * n[5, ] + sin(0.01) * c(n[5, 3], n[5, 1], n[5, 2])
  bad <- write_lines_raw(replace(lines, at[c(1, 5, 9)], sprintf("facet normal %.17g %.17g %.17g",
    c(-n[1, 1], tilt[1], 2 * n[9, 1]), c(-n[1, 2], tilt[2], 2 * n[9, 2]),
    c(-n[1, 3], tilt[3], 2 * n[9, 3]))))
  on.exit(unlink(bad))
  d <- orbit(1)
  err <- expect_error(drag_coefficient(d, bad, fractions = c(O = 1)), class = "zarn_input_error")
  expect_match(conditionMessage(err), "1 facet \\(1\\) point more than 90 degrees away")
  expect_match(conditionMessage(err), "1 facet \\(9\\) are not of unit length")
  expect_match(conditionMessage(err), "normals = \"winding\"")
  expect_identical(err$rows, c(1L, 5L, 9L))
  m <- suppressWarnings(read_mesh(bad))
  expect_error(drag_coefficient(d, m, fractions = c(O = 1)), "are tilted by more than",
    class = "zarn_input_error")
  expect_identical(summary(m)$reversed_normals, 1L)
  repaired <- read_mesh(bad, normals = "winding")
  expect_identical(repaired$facets, cube$facets)
  as_written <- expect_silent(read_mesh(bad, normals = "file"))
  expect_output(print(summary(as_written)), "1 not of unit length \\(9\\), used as written")
  set.seed(1)
  expect_true(is.finite(drag_coefficient(d, as_written, fractions = c(O = 1), threads = 1)))
})

test_that("a mesh whose grid overflows a cell is warned about with its long facets", {
  # A plate of 2,000 small facets crossed by one long boom: the boom sizes
  # the cells, and the plate's facets crowd into one of them.
  tiny <- lapply(seq_len(2000), function(i) unit_triangle() * 1e-3 + 0.01 * i / 2000)
  boom <- rbind(c(-1, -1, -1), c(1, -1, -1), c(-1, 1, 1))
  path <- write_lines_raw(stl_lines(c(tiny[1:1000], list(boom), tiny[1001:2000])))
  on.exit(unlink(path))
  w <- expect_warning(m <- suppressMessages(read_mesh(path)), "would stop with",
    class = "zarn_mesh_warning")
  expect_identical(w$facets, 1001L)
  expect_match(conditionMessage(w), "The long facets that make the cells coarse are 1001")
  expect_match(conditionMessage(w), "split them into shorter facets")
  expect_gte(summary(m)$worst_cell_count, 5000L)
  expect_output(print(summary(m)), "every sample would stop")
})

test_that("bodies beyond the scales the library's constants hold for are refused or warned", {
  f <- cube$facets[, 1:12]
  moved <- function(by, scale = 1) {
    g <- f
    g[, 4:12] <- g[, 4:12] * scale + by
    p <- tempfile(fileext = ".stl")
    writeBin(zarn:::native_canonical_stl(zarn:::native_facet_table(g)), p)
    p
  }
  cases <- list(
    list(file = moved(2e6), error = "reaches 2e\\+06 units from the origin.*mesh_translate"),
    list(file = moved(-1.5e6), error = "reaches 1500000 units"),
    list(file = moved(1e5), error = "too coarse for the cell walk's step.*slower than 22000 m/s"),
    list(file = moved(0, 5e4), error = "units from the origin: coordinates there are too coarse"),
    list(file = moved(1e4), warning = "molecules slower than 2200 m/s lose the cell walk's step"),
    list(file = moved(0, 1e-9), error = "only 1e-09 units across.*read_mesh\\(units =\\)"),
    list(file = moved(0, 1e-7), warning = "only 1e-07 units across"),
    list(file = moved(1e3, 1e-7), error = "1e-07 units across but 1000 from the origin")
  )
  on.exit(unlink(vapply(cases, `[[`, "", "file")))
  for (case in cases) {
    if (!is.null(case$error)) {
      expect_error(suppressWarnings(read_mesh(case$file)), case$error, class = "zarn_input_error")
    } else {
      expect_warning(read_mesh(case$file), case$warning, class = "zarn_mesh_warning")
    }
  }
  # Units and scale convert to metres; the default changes no bit.
  mm <- read_mesh(write_binary_stl(cbind(f[, 1:3], f[, 4:12] * 1000)), units = "mm")
  expect_equal(mm$facets, cube$facets)
  expect_identical(mm$units, "m")
  expect_output(print(mm), "file in mm, coordinates scaled by 0.001")
  expect_identical(read_mesh(cube_path, units = "m", scale = 1)$facets, cube$facets)
  expect_error(read_mesh(cube_path, units = "furlong"), "`units` must be one of",
    class = "zarn_input_error")
})

test_that("paths that are not regular files are refused before any read", {
  skip_on_os("windows")
  fifo <- tempfile("mesh-", fileext = ".stl")
  on.exit(unlink(fifo))
  skip_if_not(system2("mkfifo", fifo) == 0, "mkfifo is not available")
  long <- file.path(tempdir(), strrep("x", 300), "mesh.stl")
  # Each in a process of its own under a timeout: a reader that opened the
  # FIFO or read the device would wait for ever.
  code <- sprintf(c(
    "library(zarn)",
    "for (p in c(%s, '/dev/zero', '/dev/urandom', %s)) {",
    "  for (f in list(function(p) read_mesh(p), function(p) drag_coefficient(",
    "    data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0), p,",
    "    fractions = c(O = 1)), function(p) .C('zarn_R', 1L, c(7500, 300, 1000, 0, 0, 0),",
    "    c(1, 0, 0, 0, 0, 0), p, 0L, 0L, 0, PACKAGE = 'zarn'))) {",
    "    cat(tryCatch({f(p); 'read'}, error = function(e) trimws(conditionMessage(e))), '\\n')",
    "  }",
    "}"), deparse(fifo), deparse(long))
  out <- run_rscript(c("setTimeLimit(elapsed = 60)", code), env = character())
  expect_length(out, 12L)
  expect_match(out[1:2], "is a FIFO \\(named pipe\\), not a regular file")
  expect_match(out[3], "is a FIFO \\(named pipe\\), not a regular file: a mesh is read only")
  expect_match(out[4:5], "is a character device, not a regular file")
  expect_match(out[6], "/dev/zero is a character device, not a regular file")
  expect_match(out[7:9], "character device")
  expect_match(out[10:11], "has a name too long for the system \\(File name too long\\)")
})

test_that("a batch reads one snapshot of its mesh, however the file changes or the process ends", {
  skip_if_not_installed("processx")
  sphere <- example_mesh("sphere")
  path <- tempfile(fileext = ".stl")
  file.copy(sphere, path)
  tmp <- tempfile("tmpdir-")
  dir.create(tmp)
  on.exit(unlink(c(path, tmp), recursive = TRUE))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(zarn)",
    "d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0)[rep(1, 4), ]",
    "set.seed(9)",
    sprintf("cd <- drag_coefficient(d, %s, fractions = c(O = 1), threads = 1, verbose = TRUE)",
      deparse(path)),
    "cat('result', sprintf('%.17g', cd), '\\n')"), script)
  start <- function() {
    processx::process$new(rscript(), script, env = c("current", R_LIBS = lib_env(), TMPDIR = tmp),
      stdout = "|", stderr = "|")
  }
  wait_line <- function(p, pattern) {
    seen <- character()
    deadline <- Sys.time() + 60
    while (Sys.time() < deadline && p$is_alive()) {
      p$poll_io(500)
      seen <- c(seen, p$read_output_lines())
      if (any(grepl(pattern, seen))) return(seen)
    }
    c(seen, p$read_all_output_lines())
  }
  # The reference: the same batch on the untouched file.
  set.seed(9)
  d <- orbit(4)
  reference <- drag_coefficient(d, sphere, fractions = c(O = 1), threads = 1)

  # The file is replaced by the cube after the first row.
  p <- start()
  wait_line(p, "i = 1 ")
  file.copy(cube_path, path, overwrite = TRUE)
  out <- wait_line(p, "^result")
  p$wait(60)
  got <- as.numeric(strsplit(sub("^result ", "", grep("^result", out, value = TRUE)), " ")[[1]])
  expect_identical(got, reference)

  # SIGTERM during a batch leaves nothing behind in the temporary directory.
  file.copy(sphere, path, overwrite = TRUE)
  p <- start()
  wait_line(p, "i = 1 ")
  expect_true(length(list.files(tmp, recursive = TRUE, pattern = "zarn")) == 0L)
  p$signal(tools::SIGTERM)
  p$wait(30)
  expect_false(p$is_alive())
  expect_identical(list.files(tmp, recursive = TRUE, pattern = "zarn"), character(0))
})

test_that("numbers read the same under a decimal-comma locale, and small stacks hold", {
  skip_on_os(c("windows", "mac"))
  locales <- tempfile("locales-")
  dir.create(locales)
  on.exit(unlink(locales, recursive = TRUE))
  made <- suppressWarnings(system2("localedef", c("-i", "de_DE", "-f", "UTF-8",
    file.path(locales, "de_DE.UTF-8")), stdout = FALSE, stderr = FALSE))
  skip_if_not(identical(made, 0L), "localedef cannot make de_DE.UTF-8")
  code <- c(
    "library(zarn)",
    "setTimeLimit(elapsed = 120)",
    "mesh <- system.file('extdata', 'satellite.stl', package = 'zarn')",
    "X <- cbind(7500, 300, 1000, 0.2, 0.1, 0.5)",
    "run <- function() { set.seed(4); zarn:::run_zarn_C(X, c(1, 0, 0, 0, 0, 0), mesh, 0L) }",
    "a <- run(); fa <- read_mesh(mesh)$facets",
    "suppressWarnings(Sys.setlocale('LC_NUMERIC', 'de_DE.UTF-8'))",
    "cat(Sys.localeconv()[['decimal_point']], identical(run(), a),",
    "  identical(read_mesh(mesh)$facets, fa), '\\n')")
  out <- run_rscript(code, env = c(LOCPATH = locales))
  expect_identical(trimws(out[length(out)]), ", TRUE TRUE")

  # Workers with 32 KiB stacks: the reader's buffers are on the heap.
  code <- c(
    "library(zarn)",
    "setTimeLimit(elapsed = 120)",
    "d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0)[c(1, 1), ]",
    "set.seed(2)",
    "cat(is.finite(drag_coefficient(d, system.file('extdata', 'cube.stl', package = 'zarn'),",
    "  fractions = c(O = 1), threads = 2)), '\\n')")
  out <- run_rscript(code, env = c(OMP_STACKSIZE = "32K"))
  expect_identical(trimws(out[length(out)]), "TRUE TRUE")
})

test_that("a full temporary directory neither truncates the mesh nor stops the batch", {
  skip_on_os(c("windows", "mac"))
  skip_if_not(identical(unname(Sys.info()[["effective_user"]]), "root"), "mounting needs root")
  mnt <- tempfile("tiny-")
  dir.create(mnt)
  on.exit(unlink(mnt, recursive = TRUE))
  mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt),
    stdout = FALSE, stderr = FALSE))
  skip_if_not(identical(mounted, 0L), "cannot mount a tmpfs here")
  on.exit(system2("umount", mnt), add = TRUE, after = FALSE)
  # 20,480 facets: their copy (about 4 MB) does not fit the 1 MiB directory.
  mesh <- write_binary_stl(read_mesh(example_mesh("sphere"))$facets[rep(1:5120, 4), ])
  on.exit(unlink(mesh), add = TRUE)
  dir.create(file.path(mnt, "tmp"))
  code <- c(
    "library(zarn)",
    sprintf("m <- suppressMessages(read_mesh(%s))", deparse(mesh)),
    "d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0)",
    "set.seed(5)",
    "r <- tryCatch(sprintf('%.17g', drag_coefficient(d, m, fractions = c(O = 1), threads = 1)),",
    "  error = function(e) paste(class(e)[1], conditionMessage(e)))",
    "cat(r, nrow(m$facets), '\\n')",
    "cat(length(list.files(tempdir(), pattern = 'zarn')), '\\n')")
  tiny <- run_rscript(code, env = c(TMPDIR = file.path(mnt, "tmp")))
  roomy <- run_rscript(code)
  expect_identical(tiny[length(tiny) - 1L], roomy[length(roomy) - 1L])
  expect_match(tiny[length(tiny) - 1L], "^[0-9.]+ 20480 $")
  expect_identical(trimws(tiny[length(tiny)]), "0")
})

test_that("meshes built from arrays, moved and turned are the same bodies", {
  v <- rbind(c(0, 0, 0), c(1, 0, 0), c(1, 1, 0), c(0, 1, 0), c(0, 0, 1), c(1, 0, 1),
    c(1, 1, 1), c(0, 1, 1))
  quads <- rbind(c(1, 4, 3, 2), c(5, 6, 7, 8), c(1, 2, 6, 5), c(2, 3, 7, 6), c(3, 4, 8, 7),
    c(4, 1, 5, 8))
  box <- mesh_from_arrays(v, quads, parts = c("bottom", "top", rep("side", 4)))
  s <- summary(box)
  expect_identical(s$facets, 12L)
  expect_true(s$closed)
  expect_identical(s$volume, 1)
  expect_identical(s$parts, c(bottom = 2L, top = 2L, side = 8L))
  expect_identical(mesh_from_arrays(v, quads - 1L, base = 0)$facets, box$facets)
  expect_equal(projected_area(box), projected_area(cube), tolerance = 1e-3)
  expect_error(mesh_from_arrays(v, rbind(c(1, 2, 9))), "refers to vertex 9, but `vertices` has 8",
    class = "zarn_input_error")
  expect_error(mesh_from_arrays(v[, 1:2], quads), "three columns", class = "zarn_input_error")

  centred <- mesh_translate(cube, c(-0.5, -0.5, -0.5))
  expect_identical(centred$facets[, 4:12], cube$facets[, 4:12] - 0.5)
  expect_identical(centred$facets[, 1:3], cube$facets[, 1:3])
  turned <- mesh_rotate(centred, pi / 2, "z")
  expect_equal(summary(turned)$volume, 1)
  expect_equal(projected_area(turned), projected_area(centred), tolerance = 1e-3)
  expect_identical(nrow(summary(turned)$extent), 3L)
  # Normals turn with the facets: none disagrees with its vertex order.
  expect_length(turned$normals$reversed, 0L)
  set.seed(1)
  expect_true(is.finite(drag_coefficient(orbit(), turned, fractions = c(O = 1), threads = 1)))
  expect_error(mesh_rotate(cube, matrix = diag(c(1, 1, -1))), "rotation matrix",
    class = "zarn_input_error")

  pdf(NULL)
  on.exit(grDevices::dev.off())
  open_box <- suppressMessages(mesh_from_arrays(v, quads[-2, ]))
  expect_identical(summary(open_box)$open_edges, 4L)
  expect_invisible(plot(open_box, yaw = 0.3, pitch = 0.4, open_edges = TRUE, normals = TRUE))
  expect_error(plot(open_box, normals = "yes"), "`normals` must be TRUE or FALSE",
    class = "zarn_input_error")
})

test_that("a mesh object's mark is R's sums of its facets, and an edited object is checked again", {
  # The mark that tells cached checks from stale ones: the native scan must
  # give exactly what R's sum() gives (long double accumulation in storage
  # order), over magnitudes where a double accumulator would differ.
  by_r <- function(f) c(nrow(f), sum(f[, 1:12]), sum(f[, 4:12] * f[, c(5:12, 4)]))
  set.seed(3)
  tables <- list(
    matrix(rnorm(13 * 999), 999, 13),
    matrix(rnorm(13 * 500) * 10^sample(-300:300, 13 * 500, TRUE), 500, 13),
    matrix(c(1e308, 1e308, -1e308, 1, 2^-1074, -0, 3e-300, 1e16, 1, -1e16, 0.1, 0.2, 0.3),
      1, 13),
    read_mesh(example_mesh("satellite"))$facets)
  for (f in tables) {
    expect_identical(zarn:::facet_fingerprint(f), by_r(f))
    expect_identical(c(nrow(f), zarn:::native_facet_scan(f)$mark), by_r(f))
  }
  sat <- read_mesh(example_mesh("satellite"))
  expect_identical(sat$fingerprint, by_r(sat$facets))

  # A vertex moved out to infinity after reading is caught at the next call.
  bad <- sat
  bad$facets[7, "v2_y"] <- Inf
  expect_error(drag_coefficient(orbit(), bad, fractions = c(O = 1)),
    "facet 7 holds coordinates that are not finite numbers", class = "zarn_input_error")
})

test_that("a facet with neither a normal nor an area is refused by a call, read or handed over", {
  # The cube with a 13th facet on one repeated vertex, written with the
  # normal 0 0 0: its vertex order gives no normal either.
  cube <- read_mesh(example_mesh("cube"))$facets
  stl <- tempfile(fileext = ".stl")
  on.exit(unlink(stl))
  writeBin(zarn:::native_canonical_stl(rbind(cube, c(0, 0, 0, rep(c(0.5, 0.5, 0.5), 3), 0))), stl)
  m <- suppressMessages(read_mesh(stl))
  for (mesh in list(m, stl)) {
    err <- expect_error(suppressMessages(drag_coefficient(orbit(), mesh, fractions = c(O = 1))),
      "1 facet \\(13\\) have neither a normal nor an area", class = "zarn_input_error")
    expect_identical(err$rows, 13L)
    expect_error(suppressMessages(aerodynamics(orbit(), mesh, fractions = c(O = 1),
      particles = 10)), "have neither a normal nor an area", class = "zarn_input_error")
  }
})
