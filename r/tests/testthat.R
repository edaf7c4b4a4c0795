library(testthat)
library(quen)

test_check("quen")
