test_that("a fit keeps the native results of every chain, labelled by source", {
  samples <- 8L
  burnin <- 2L
  thin <- 3L
  fit <- fit_fixture(chains = 3, samples = samples, burnin = burnin,
                     thin = thin)
  sources <- c("Water", "Cattle", "Chicken")
  ng <- length(sources)
  expect_s3_class(fit, "tarnwick_fit")
  expect_identical(fit$sources, sources)
  expect_identical(fit$human_label, "Human")
  # The human cases are kept once.
  isolates <- island_isolates(fit_fixture_data(), "host", "Human", c("a", "b", "c"))
  expect_identical(fit$humans, isolates$humans)
  expect_null(fit$isolates$humans)
  expect_identical(fit$isolates$table, isolates$table)
  expect_identical(nrow(fit$humans), 5L)
  expect_length(fit$chains, 3L)
  expect_identical(fit$settings[c("samples", "burnin", "thin", "chains")],
                   list(samples = samples, burnin = burnin, thin = thin,
                        chains = 3L))

  expected_names <- c(
    "iteration",
    "migration[Water<-Water]", "migration[Water<-Cattle]",
    "migration[Water<-Chicken]", "migration[Cattle<-Water]",
    "migration[Cattle<-Cattle]", "migration[Cattle<-Chicken]",
    "migration[Chicken<-Water]", "migration[Chicken<-Cattle]",
    "migration[Chicken<-Chicken]",
    "mutation[Water]", "mutation[Cattle]", "mutation[Chicken]",
    "recombination[Water]", "recombination[Cattle]", "recombination[Chicken]",
    "loglik")
  recorded <- (burnin + seq_len(samples)) * thin
  for (chain in fit$chains) {
    evolution <- chain$evolution
    expect_identical(colnames(evolution), expected_names)
    expect_identical(evolution[, "iteration"], c(0, recorded))
    # Each source's migration shares are a distribution over the sources.
    for (s in sources) {
      shares <- evolution[, paste0("migration[", s, "<-", sources, "]")]
      expect_equal(rowSums(shares), rep(1, samples + 1L))
    }
    expect_true(all(is.finite(evolution[, "loglik"])))

    expect_identical(dim(chain$hum_lik), c(5L, ng, samples))
    expect_identical(dimnames(chain$hum_lik)[[2]], sources)
    expect_true(all(chain$hum_lik < 0))
    expect_identical(dimnames(chain$accept),
                     list(c("migration swap", "migration scale",
                            "mutation swap", "mutation scale",
                            "recombination swap", "recombination scale"),
                          c("accepted", "rejected")))
    # Every iteration that records no draw makes one proposal.
    expect_equal(sum(chain$accept), (samples + burnin) * thin - samples)
    # The native run saw densely numbered types: 12 distinct profiles.
    expect_identical(chain$console[1:2], c(
      "Maximum ST is 11 total isolates is 17",
      "Number of STs is 12 number of humans is 5 Number of loci is 3 Number of groups is 3"))
    expect_true(is.integer(chain$seed) && length(chain$seed) == 7L)
    expect_true(chain$seconds >= 0)
  }
  # The chains are independent: they start from different states.
  starts <- vapply(fit$chains, function(chain) chain$evolution[1, 2], 0)
  expect_identical(length(unique(starts)), 3L)
})

test_that("the thread option is set only around the native run", {
  old <- options(tarnwick.threads = "outside")
  on.exit(options(old), add = TRUE)
  fit_fixture(threads = 3)
  expect_identical(getOption("tarnwick.threads"), "outside")
})

test_that("bad fit arguments stop with a message naming the argument", {
  isolates <- island_isolates(fit_fixture_data(), "host", "Human",
                              c("a", "b", "c"))
  fit <- function(...) {
    settings <- list(chains = 1, samples = 2, burnin = 1, thin = 2)
    do.call(fit_island, c(list(isolates), utils::modifyList(settings, list(...))))
  }
  cases <- list(
    list(quote(fit(chains = 0)), "`chains` must be at least 1"),
    list(quote(fit(samples = 0)), "`samples` must be at least 1"),
    list(quote(fit(samples = 2.5)), "`samples` must be a single whole number"),
    list(quote(fit(burnin = -1)), "`burnin` must be at least 0"),
    list(quote(fit(thin = 1)), "`thin` must be at least 2"),
    list(quote(fit(samples = 1e6, thin = 1e4)),
         "`\\(samples \\+ burnin\\) \\* thin` must not exceed"),
    list(quote(fit(seed = "a")), "`seed` must be a single whole number"),
    list(quote(fit(threads = 0)), "`threads` must be between 1 and 256, not 0"),
    list(quote(fit(threads = 257)), "`threads` must be between 1 and 256, not 257"),
    list(quote(fit(target = list(rhat = 1.01))), "`target` must be NULL or come from fit_target\\(\\)"),
    list(quote(fit(verbose = "yes")), "`verbose` must be TRUE or FALSE"),
    list(quote(fit(priors = list(migration = 0.001))),
         "`migration` must hold shapes of at least 0.0062, not 0.001: a Gamma draw"),
    list(quote(fit(priors = list(recombination = c(1, 0.005)))),
         "`recombination` must hold shapes of at least 0.0062"),
    list(quote(fit(priors = list(mutation = c(1e301, 1)))),
         "`mutation` must hold shapes of at most 1e300"),
    list(quote(fit(priors = list(mutation = 1))),
         "`mutation` must be a numeric vector of length 2"),
    list(quote(fit(priors = list(shape = 1))),
         "`priors` must come from island_priors\\(\\)"),
    list(quote(fit(mutation = "per_locus")),
         "`mutation` must be \"per_source\", \"shared\" or a numeric matrix"),
    list(quote(fit(recombination = diag(2))),
         "The `recombination` design must have one row per source \\(3: Water, Cattle, Chicken\\)"),
    list(quote(fit(mutation = rbind(Water = 1, Cattle = 1, Sheep = 1))),
         "row names of the `mutation` design must be the sources"),
    list(quote(fit(mutation = matrix(c(1, -1, 1), 3))),
         "`mutation` design must hold non-negative finite numbers"),
    list(quote(fit(mutation = cbind(c(1, 0, 1), c(1, 0, 0)))),
         "rows of Cattle are all zero"),
    list(quote(fit_island(isolates, source = "host")),
         "`data` is already an isolate table; do not give `source`"),
    list(quote(fit_island(fit_fixture_data(), "host", "Human", "a",
                          dropmissing = TRUE)),
         "unused argument"),
    list(quote(island_priors(migration = 0)),
         "`migration` must hold positive finite numbers, not 0"),
    list(quote(island_priors(recombination = c(1, NA))),
         "`recombination` must hold positive finite numbers")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("a fit on a slice of the example data runs", {
  slice <- example_slice(n = 15, loci = 12)
  fit <- unconverged_ok(suppressMessages(
    fit_island(slice, source = "source", human = "Human", loci = 3:14,
               drop_missing = TRUE, chains = 1, samples = 5, burnin = 2,
               thin = 5, seed = 3, target = NULL)
  ))
  expect_identical(fit$sources, c("Chicken", "Cattle", "Water"))
  expect_identical(fit$humans$isolate, head(slice$isolate[slice$source == "Human"], 15))
  lik <- fit$chains[[1]]$hum_lik
  expect_identical(dim(lik)[2:3], c(3L, 5L))
  expect_true(all(is.finite(lik)))
  expect_true(all(is.finite(fit$chains[[1]]$evolution[, "loglik"])))
})
