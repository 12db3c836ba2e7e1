# A prepared mesh keeps the set-ups its calls build: later calls must give
# the bits of a call on the plain mesh, reuse a kept set-up only for exactly
# its facet table, keep nothing from a failed build, and a copy, a changed
# table, a transformed mesh, a mesh read back from a file and a nested call
# must each get values as if nothing were kept.
source(test_path("golden-cases.R"), local = TRUE)

kept <- function(m) zarn:::native_kept_info(m$kept)

leo_rows <- function(n = 1) {
  data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = seq(0, 0.6, length.out = n), pitch = -0.1,
    epsilon = 0.2)
}

test_that("the golden batches are reproduced through prepared meshes, built once and reused", {
  fixture <- test_path("fixtures", "golden.csv")
  skip_if_not(file.exists(fixture), "no golden fixture recorded")
  expected <- read.csv(fixture, colClasses = c("character", "integer", "integer", "integer",
    "character"))
  meshes <- lapply(setNames(golden_meshes, golden_meshes), function(name) {
    path <- example_mesh(name)
    list(path = path, facets = zarn:::native_read_facets(path),
      holder = zarn:::native_kept_new())
  })
  # Twice over: the first pass builds and keeps, the second reuses only.
  for (pass in 1:2) {
    got <- character(0)
    for (mesh in golden_meshes) {
      for (threads in golden_threads) {
        for (b in golden_batches()) {
          g <- meshes[[mesh]]
          set.seed(20261221)
          cd <- with_threads(threads, zarn:::run_batch_native(b$X, golden_fractions,
            list(g$facets, g$path, g$holder), b$model))
          got <- c(got, sprintf("%.17g", cd))
        }
      }
    }
    expect_identical(got, expected$cd, label = paste("pass", pass))
  }
  for (g in meshes) {
    k <- zarn:::native_kept_info(g$holder)
    expect_true(k$library)
    expect_identical(k$library_builds, 1)
    expect_identical(k$library_reuses, 11)
  }
})

test_that("aerodynamics() reproduces its recorded rows through a prepared mesh", {
  sat <- prepare_mesh(read_mesh(system.file("extdata", "satellite.stl", package = "zarn")))
  d <- data.frame(U = c(7500, 7200), Ts = 300, Ta = c(1000, 900), yaw = c(0.2, -0.4),
    pitch = c(0.1, 0.3), alpha_n = c(0.9, 0.5), sigma_t = c(0.8, 1.1))
  golden <- list(
    CD = c("0x1.1c70c2b33a8c2p+1", "0x1.24a84742e592ep+1"),
    CL = c("0x1.8ebb9f3e26e66p-5", "0x1.d2ec806c3c6ecp-3"),
    CS = c("-0x1.0521fd4cb1282p-4", "0x1.57a016ebbc182p-4"),
    Cm = c("0x1.dc15bc6e9cd79p-7", "0x1.574890f93844fp-5"),
    se_CD = c("0x1.101df9cd8e888p-5", "0x1.cb5105768f80cp-6"),
    A_ref = c("0x1.9f17615b7b42ep-1", "0x1.60cd1f09515f3p+0"))
  # Built on 3 threads, reused on 3, 1 and 2, and for one row of the two.
  for (threads in c(3, 3, 1, 2)) {
    r <- aerodynamics(d, sat, "cll", c(O = 0.7, N2 = 0.2, He = 0.05, Ar = 0.05),
      particles = 20000, seed = c(7, 8), row_ids = c(4, 9), threads = threads,
      reference = list(point = c(0.1, 0, 0), length = 2), progress = FALSE)
    for (col in names(golden)) {
      expect_identical(r[[col]], as.numeric(golden[[col]]), label = paste(col, threads))
    }
  }
  one <- aerodynamics(d[2, ], sat, "cll", c(O = 0.7, N2 = 0.2, He = 0.05, Ar = 0.05),
    particles = 20000, seed = c(7, 8), row_ids = 9, threads = 2,
    reference = list(point = c(0.1, 0, 0), length = 2), progress = FALSE)
  expect_identical(one$CD, as.numeric(golden$CD[2]))
  expect_identical(kept(sat)$engine_builds, 1)
  expect_identical(kept(sat)$engine_reuses, 4)
})

test_that("a kept set-up is reused only for exactly its facet table", {
  sphere <- read_mesh(example_mesh("sphere"))
  plain <- function(m) {
    m$kept <- NULL
    m
  }
  cd <- function(m, rows = 1) {
    drag_coefficient(leo_rows(rows), m, "maxwell", c(O = 0.8, N2 = 0.2), threads = 2,
      seeding = "row", seed = c(3, 4), progress = FALSE)
  }
  ae <- function(m) {
    aerodynamics(leo_rows(), m, "maxwell", c(O = 0.8, N2 = 0.2), particles = 30000,
      seed = c(3, 4), threads = 2, progress = FALSE)$CD
  }
  p <- prepare_mesh(sphere)
  first <- c(cd(p), ae(p))
  expect_identical(first, c(cd(sphere), ae(sphere)))
  expect_identical(c(kept(p)$library_builds, kept(p)$engine_builds), c(1, 1))

  # One vertex one unit in the last place away, in a copy that shares the
  # holder (R's `$<-` keeps every other field); the other variants lose it.
  nudged <- p
  j <- which.max(abs(nudged$facets[, "v1_x"]))
  nudged$facets[j, "v1_x"] <- nudged$facets[j, "v1_x"] * (1 + .Machine$double.eps)
  variants <- list(
    nudged = list(mesh = nudged, shares = TRUE),
    moved = list(mesh = mesh_translate(p, c(0.25, 0, 0)), shares = FALSE),
    turned = list(mesh = mesh_rotate(p, 0.3, "x"), shares = FALSE),
    reread = list(mesh = unserialize(serialize(p, NULL)), shares = FALSE))
  for (name in names(variants)) {
    v <- variants[[name]]$mesh
    before <- kept(p)
    # (The nudged vertex opens the surface, which the checks say.)
    got <- suppressMessages(c(cd(v), ae(v)))
    expect_identical(got, suppressMessages(c(cd(plain(v)), ae(plain(v)))), label = name)
    if (variants[[name]]$shares) {
      # Rebuilt for the changed table, and that one kept in its place.
      expect_identical(kept(p)$library_builds, before$library_builds + 1, label = name)
      expect_identical(kept(p)$engine_builds, before$engine_builds + 1, label = name)
    } else {
      expect_identical(kept(p)[c("library_builds", "engine_builds")],
        before[c("library_builds", "engine_builds")], label = name)
    }
  }
  expect_null(variants$moved$mesh$kept)
  expect_null(variants$turned$mesh$kept)
  # The mesh read back holds a holder of its own, filled by its first calls.
  expect_identical(kept(variants$reread$mesh)$library_builds, 1)
  # The original table again: rebuilt once (the nudged one was kept last),
  # then reused.
  expect_identical(c(cd(p), ae(p)), first)
  builds <- kept(p)$library_builds
  expect_identical(c(cd(p), ae(p)), first)
  expect_identical(kept(p)$library_builds, builds)
})

test_that("a kept set-up gets exit certificates once its rows repay them", {
  # 10,000 facets: the library builds the certificates for two rows or
  # more, not for one; on a prepared mesh counting the rows of its earlier
  # calls.
  rings <- 50L
  segments <- 100L
  theta <- seq(0.05, pi - 0.05, length.out = rings + 1L)
  phi <- seq(0, 2 * pi, length.out = segments + 1L)[-(segments + 1L)]
  g <- expand.grid(j = seq_len(segments), i = seq_len(rings + 1L))
  vertices <- cbind(sin(theta[g$i]) * cos(phi[g$j]), sin(theta[g$i]) * sin(phi[g$j]),
    cos(theta[g$i]))
  at <- function(i, j) (i - 1L) * segments + j
  q <- expand.grid(j = seq_len(segments), i = seq_len(rings))
  j2 <- q$j %% segments + 1L
  faces <- rbind(cbind(at(q$i, q$j), at(q$i + 1L, q$j), at(q$i + 1L, j2)),
    cbind(at(q$i, q$j), at(q$i + 1L, j2), at(q$i, j2)))
  plain <- suppressMessages(mesh_from_arrays(vertices, faces))
  expect_identical(nrow(plain$facets), 10000L)
  p <- prepare_mesh(plain)
  cd <- function(m, rows) {
    drag_coefficient(leo_rows(rows), m, "maxwell", c(O = 1), threads = 2, seeding = "row",
      seed = c(5, 6), progress = FALSE)
  }
  # Rows, whether the kept set-up served the call, and whether the one kept
  # after it has certificates: the second one-row call builds it again with
  # them (two rows served), every later call reuses it.
  steps <- list(c(1, FALSE, FALSE), c(1, FALSE, TRUE), c(1, TRUE, TRUE), c(2, TRUE, TRUE))
  for (s in steps) {
    before <- kept(p)$library_reuses
    expect_identical(cd(p, s[1]), cd(plain, s[1]), label = paste(s[1], "rows"))
    expect_identical(kept(p)$library_reuses > before, as.logical(s[2]),
      label = paste(s[1], "rows after", before, "reuses"))
    expect_identical(kept(p)$library_certified, as.logical(s[3]), label = paste(before))
  }
  expect_identical(kept(p)$library_builds, 2)
  # A first call of two rows builds them at once.
  q <- prepare_mesh(plain)
  expect_identical(cd(q, 2), cd(plain, 2))
  expect_true(kept(q)$library_certified)
})

test_that("the engine's kept set-up gets exit certificates as its particles add up", {
  # 5,120 facets: certificates built as needed from 204,800 particles a
  # call (40 a facet), all of them from 430,080 on two threads (42 a facet
  # for each thread the rows keep busy: on a convex body every facet gets
  # one); planned again each time the particles run on the kept set-up
  # double.
  sphere <- read_mesh(example_mesh("sphere"))
  p <- prepare_mesh(sphere)
  ae <- function(m, i) {
    aerodynamics(leo_rows(), m, "maxwell", c(O = 1), particles = 27000, seed = c(2, i),
      threads = 2, progress = FALSE)$CD
  }
  seen <- character(0)
  for (i in 1:16) {
    expect_identical(ae(p, i), ae(sphere, i), label = paste("call", i))
    seen[i] <- kept(p)$engine_certificates
  }
  # 27,000 particles a call: planned at 54,000, 108,000, 216,000 (calls 2,
  # 4, 8: the last between the two thresholds) and 432,000 (call 16).
  expect_identical(seen, rep(c("none", "lazy", "all"), c(7, 8, 1)))
  expect_identical(c(kept(p)$engine_builds, kept(p)$engine_reuses), c(1, 15))
})

test_that("prepare_mesh() marks, reports and releases what is kept", {
  cube <- read_mesh(example_mesh("cube"))
  expect_no_match(paste(capture.output(print(cube)), collapse = "\n"), "prepared")
  p <- prepare_mesh(cube)
  expect_identical(prepare_mesh(p)$kept, p$kept)
  expect_match(paste(capture.output(print(p)), collapse = "\n"),
    "prepared: set-ups kept between calls: drag_coefficient() none yet, aerodynamics() none yet",
    fixed = TRUE)
  copy <- p
  drag_coefficient(leo_rows(), copy, "maxwell", c(O = 1), threads = 1, seeding = "row",
    seed = c(1, 2), progress = FALSE)
  # The copy's call is kept for the original too: they share the holder.
  expect_match(paste(capture.output(print(p)), collapse = "\n"),
    "drag_coefficient\\(\\) [0-9]+ kB, aerodynamics\\(\\) none yet")
  expect_gt(kept(p)$library_bytes, 0)
  released <- prepare_mesh(p, keep = FALSE)
  expect_null(released$kept)
  # Released for every copy: calls on it keep nothing more.
  drag_coefficient(leo_rows(), copy, "maxwell", c(O = 1), threads = 1, seeding = "row",
    seed = c(1, 2), progress = FALSE)
  expect_false(kept(copy)$library)
  expect_true(kept(copy)$released)
  expect_no_match(paste(capture.output(print(copy)), collapse = "\n"), "prepared")
  # Prepared again: a new holder.
  again <- prepare_mesh(copy)
  expect_false(identical(again$kept, copy$kept))
  expect_false(kept(again)$released)
  for (bad in list(list(mesh = example_mesh("cube")), list(mesh = cube, keep = NA),
                   list(mesh = cube, keep = c(TRUE, FALSE)))) {
    expect_error(do.call(prepare_mesh, bad), class = "zarn_input_error")
  }
})

test_that("a failed build keeps nothing and every call meets the failure", {
  # 1,700 tiny triangles in one cell overflow the library's facet list; the
  # engine has no such limit.
  tiny <- lapply(seq_len(1700), function(i) unit_triangle() * 1e-3 + 0.01 * i / 1700)
  frame <- list(rbind(c(-1, -1, -1), c(1, -1, -1), c(-1, 1, 1)))
  crowded <- write_lines_raw(stl_lines(c(frame, tiny)))
  on.exit(unlink(crowded))
  m <- prepare_mesh(suppressMessages(suppressWarnings(read_mesh(crowded))))
  for (i in 1:2) {
    expect_error(drag_coefficient(leo_rows(), m, "maxwell", c(O = 1), threads = 2,
      seeding = "row", seed = c(1, 2), progress = FALSE),
      "MAXFACETS is too low! Increase its value!", fixed = TRUE, class = "zarn_native_error")
    expect_false(kept(m)$library)
  }
  ae <- aerodynamics(leo_rows(), m, "maxwell", c(O = 1), particles = 10000, seed = c(1, 2),
    threads = 2, progress = FALSE)
  expect_true(kept(m)$engine)
  expect_identical(ae$CD, aerodynamics(leo_rows(), prepare_mesh(m, keep = FALSE), "maxwell",
    c(O = 1), particles = 10000, seed = c(1, 2), threads = 2, progress = FALSE)$CD)
})

test_that("a call made while another one uses the kept set-up builds its own", {
  cube <- read_mesh(example_mesh("cube"))
  p <- prepare_mesh(cube)
  Xn <- cbind(as.matrix(leo_rows()), 0.2)
  fr <- matrix(c(1, 0, 0, 0, 0, 0, 0), 7L, 1L)
  native <- zarn:::mesh_for_call(p, NULL)$native
  expect_length(native, 3L)
  run <- function(report = NULL) {
    with_threads(2L, zarn:::run_engine_C(Xn, fr, native, 0L, 50000, 0, c(0, 0, 0, 1, NA),
      c(1L, 2L), 0L, report = report))
  }
  want <- run()
  inner <- NULL
  busy <- NA
  got <- run(function(done, rows, values) {
    if (is.null(inner)) {
      busy <<- kept(p)$in_use
      inner <<- run()
    }
  })
  expect_true(busy)
  expect_identical(got[, 1:18], want[, 1:18])
  expect_identical(inner[, 1:18], want[, 1:18])
  # The outer call reused the kept set-up, the inner one built its own.
  expect_identical(c(kept(p)$engine_builds, kept(p)$engine_reuses), c(1, 1))
})

test_that("a table checked before a call spares its batches the comparison only for that table", {
  cube <- read_mesh(example_mesh("cube"))
  p <- prepare_mesh(cube)
  Xn <- cbind(as.matrix(leo_rows()), 0.2)
  fr <- matrix(c(1, 0, 0, 0, 0, 0, 0), 7L, 1L)
  run <- function(native) {
    with_threads(2L, zarn:::run_engine_C(Xn, fr, native, 0L, 50000, 0, c(0, 0, 0, 1, NA),
      c(1L, 2L), 0L))[, 1:18]
  }
  engine_of <- function(m) zarn:::mesh_for_call(m, NULL, use = "engine", threads = 2L)$native
  # Nothing kept yet: no check to hand over.
  expect_length(engine_of(p), 3L)
  want <- run(engine_of(p))
  checked <- engine_of(p)
  expect_length(checked, 4L)
  expect_identical(run(checked), want)
  expect_identical(c(kept(p)$engine_builds, kept(p)$engine_reuses), c(1, 1))

  # Two facets swapped in a copy that shares the holder: the same mark (sums
  # over the values and the products within each row), another table. Its
  # check finds no kept table, and its call builds its own.
  q <- p
  q$facets <- p$facets[c(2L, 1L, 3:12), ]
  expect_identical(zarn:::facet_fingerprint(q$facets), zarn:::facet_fingerprint(p$facets))
  swapped <- engine_of(q)
  expect_length(swapped, 3L)
  q_plain <- q
  q_plain$kept <- NULL
  expect_identical(run(swapped), run(engine_of(q_plain)))
  expect_identical(kept(p)$engine_builds, 2)

  # A ticket is trusted for the table it was given for only: the swapped
  # table with the original table's last ticket, and the original table's
  # ticket after the set-up was built again, are each compared whole.
  checked_q <- engine_of(q)
  forged <- list(p$facets, checked_q[[2]], checked_q[[3]], checked_q[[4]])
  expect_identical(run(forged), want)
  expect_identical(kept(p)$engine_builds, 3)
  expect_identical(run(checked_q), run(engine_of(q_plain)))
  expect_identical(kept(p)$engine_builds, 4)

  # Through drag_coefficient() likewise: the swapped copy gets the values of
  # its own table, from a set-up built for it.
  cd <- function(m) {
    drag_coefficient(leo_rows(), m, "maxwell", c(O = 1), threads = 2, seeding = "row",
      seed = c(5, 6), progress = FALSE)
  }
  first <- cd(p)
  expect_identical(cd(p), first)
  builds <- kept(p)$library_builds
  expect_identical(cd(q), cd(q_plain))
  expect_identical(kept(p)$library_builds, builds + 1)
  # The original table again: built once more, then reused.
  expect_identical(cd(p), first)
  expect_identical(cd(p), first)
  expect_identical(c(kept(p)$library_builds, kept(p)$library_reuses), c(builds + 2, 2))
})

test_that("births on the hull of a prepared mesh use the hull kept with its set-up", {
  sat <- read_mesh(system.file("extdata", "satellite.stl", package = "zarn"))
  p <- prepare_mesh(sat)
  ae <- function(m, births, threads = 2) {
    r <- aerodynamics(leo_rows(2), m, "maxwell", c(O = 0.8, N2 = 0.2), particles = 20000,
      seed = c(3, 4), threads = threads, births = births, progress = FALSE)
    r[c("CD", "CL", "se_CD", "A_ref", "births")]
  }
  want <- ae(sat, "hull")
  expect_identical(ae(p, "box"), ae(sat, "box"))
  box_bytes <- kept(p)$engine_bytes
  # The first call on the hull builds it and keeps it (the kept bytes grow);
  # later calls, on any number of threads, take it: the same values.
  expect_identical(ae(p, "hull"), want)
  hull_bytes <- kept(p)$engine_bytes
  expect_gt(hull_bytes, box_bytes)
  for (threads in c(1, 3)) expect_identical(ae(p, "hull", threads), want, label = threads)
  expect_identical(kept(p)$engine_bytes, hull_bytes)
  expect_identical(c(kept(p)$engine_builds, kept(p)$engine_reuses), c(1, 3))
})
