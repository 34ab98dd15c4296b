# Priors and designs of the island model.

test_that("designs by name set one probability per source or one for all", {
  shared <- fit_fixture(chains = 1, mutation = "shared",
                        recombination = "per_source")
  evolution <- shared$chains[[1]]$evolution
  mutation <- evolution[, c("mutation[Water]", "mutation[Cattle]",
                            "mutation[Chicken]")]
  expect_true(all(mutation == mutation[, 1]))
  recombination <- evolution[, c("recombination[Water]",
                                 "recombination[Cattle]")]
  expect_false(all(recombination[, 1] == recombination[, 2]))
  expect_identical(shared$settings$mutation,
                   matrix(1, 3, 1, dimnames = list(shared$sources, "shared")))
  expect_identical(shared$settings$recombination,
                   structure(diag(1, 3), dimnames = list(shared$sources,
                                                         shared$sources)))

  # A matrix with source row names is put in source order: here Water and
  # Chicken share a rate and Cattle has its own.
  design <- rbind(Chicken = c(1, 0), Cattle = c(0, 1), Water = c(1, 0))
  fit <- fit_fixture(chains = 1, mutation = design)
  evolution <- fit$chains[[1]]$evolution
  expect_identical(evolution[, "mutation[Water]"],
                   evolution[, "mutation[Chicken]"])
  expect_false(identical(evolution[, "mutation[Water]"],
                         evolution[, "mutation[Cattle]"]))
  expect_identical(rownames(fit$settings$mutation), fit$sources)
})

test_that("design rows near the limits of doubles are rescaled exactly", {
  reference <- fit_results(fit_fixture(chains = 1, mutation = matrix(1, 3, 2)))$chains
  for (scale in c(2^600, 2^-600)) {
    scaled <- fit_results(fit_fixture(chains = 1, mutation = matrix(scale, 3, 2)))
    expect_identical(scaled$chains, reference)
  }
  huge <- fit_fixture(chains = 1, mutation = matrix(1e308, 3, 2),
                      recombination = matrix(1e-310, 3, 2))
  expect_true(all(is.finite(huge$chains[[1]]$evolution)))
  # Ordinary rows are used as given.
  design <- cbind(c(3, 1, 0.5), c(1, 2, 1e-3))
  expect_identical(unname(fit_fixture(chains = 1, mutation = design)$settings$mutation),
                   design)
})
