# Row seeding: every row has a generator of its own, keyed by the batch's
# two seed words and the row's number, so that a row's value depends neither
# on the thread count nor on how the batch is split into calls.

cube <- example_mesh("cube")

test_that("a row's value does not depend on the thread count or on how the batch is split", {
  # Three identical rows: only their generators tell them apart.
  d <- orbit(3)
  fr <- c(O = 0.7, N2 = 0.3)
  set.seed(77)
  words <- zarn:::draw_seed_words()
  set.seed(77)
  one_thread <- drag_coefficient(d, cube, fractions = fr, threads = 1, seeding = "row")
  # The batch took exactly the two seed words from R's generator.
  expect_identical(runif(1), draw_after(77, 2))
  three_threads <- drag_coefficient(d, cube, fractions = fr, threads = 3, seeding = "row",
    seed = words)
  first_two <- drag_coefficient(d[1:2, ], cube, fractions = fr, threads = 2, seeding = "row",
    seed = words)
  last <- drag_coefficient(d[3, ], cube, fractions = fr, threads = 2, seeding = "row",
    seed = words, row_ids = 3)

  expect_identical(three_threads, one_thread)
  expect_identical(c(first_two, last), one_thread)
  expect_true(all(is.finite(one_thread)))
  expect_identical(length(unique(one_thread)), 3L)
})

test_that("the seed words are two 31-bit numbers drawn from R's generator", {
  for (s in 1:20) {
    set.seed(s)
    w <- zarn:::draw_seed_words()
    expect_type(w, "integer")
    expect_length(w, 2L)
    expect_true(all(w >= 0L & w <= 2147483647L))
    set.seed(s)
    expect_identical(w, as.integer(floor(runif(2) * 2^31)))
  }
})
