# The native routines' R functions, and the layout of what the chain
# routine returns, from which the names of a fit's results derive.

test_that("the sampler layout names every row of accept and every group of the trace", {
  layout <- tarnwick:::sampler_layout()
  expect_named(layout, c("moves", "weights", "trace"))
  expect_length(layout$weights, length(layout$moves))
  expect_true(all(layout$weights > 0))
  table <- continuation_table()
  withr::local_seed(3)
  run <- call_chain(table, 2, 1, 3)
  expect_identical(nrow(run$accept), length(layout$moves))
  sources <- c("Water", "Cattle", "Chicken")
  names <- tarnwick:::evolution_names(sources)
  expect_identical(ncol(run$evolution), length(names))
  expect_identical(unique(sub("\\[.*$", "", names)), layout$trace)
  expect_identical(tarnwick:::move_names(), layout$moves)
  # the weights of the R transcription of the sampler (helper-sampler.R)
  expect_identical(layout$weights, c(8.4, 42, 2.4, 12, 2.4, 12))
  # a stored native trace has exactly those columns
  stored <- readRDS(test_path("fixtures", "native-replay.rds"))[["island/shared"]]$value
  expect_identical(ncol(stored$evolution), length(tarnwick:::evolution_names(c("x", "y", "z"))))
  expect_identical(nrow(stored$accept), length(layout$moves))
})

test_that("a fit's results carry the names of the layout", {
  fit <- fit_fixture(chains = 1, samples = 3)
  layout <- tarnwick:::sampler_layout()
  expect_identical(rownames(fit$chains[[1]]$accept), layout$moves)
  expect_identical(colnames(fit$chains[[1]]$evolution),
                   tarnwick:::evolution_names(fit$sources))
})
