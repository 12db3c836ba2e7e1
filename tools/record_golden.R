# Records tests/testthat/fixtures/golden.csv. Run once from the first complete
# build (make install; R_LIBS=.rlib Rscript tools/record_golden.R); later
# changes must reproduce the file bit for bit, so do not re-record it unless a
# change of results is intended and explained.
library(zarn)
source("tests/testthat/golden-cases.R")
mesh_path <- function(name) system.file("extdata", paste0(name, ".stl"), package = "zarn")
golden <- run_golden(mesh_path)
write.csv(golden, "tests/testthat/fixtures/golden.csv", row.names = FALSE)
print(golden)
