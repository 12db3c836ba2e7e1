# Whole batches for fixed seeds, recorded from the first complete build. Any
# change that moves one of these values changes what the library computes.
source(test_path("golden-cases.R"), local = TRUE)

test_that("golden batches are reproduced bit for bit", {
  fixture <- test_path("fixtures", "golden.csv")
  skip_if_not(file.exists(fixture), "no golden fixture recorded")
  expected <- read.csv(fixture, colClasses = c("character", "integer", "integer", "integer",
    "character"))
  got <- run_golden(example_mesh)
  expect_identical(got$cd, expected$cd)
  expect_identical(got[, 1:4], expected[, 1:4])
})
