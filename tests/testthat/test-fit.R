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

test_that("human likelihoods are kept once per profile, every number the native run's", {
  data <- fit_fixture_data()
  # Human cases 6 to 8 repeat the profiles of cases 2, 2 and 5.
  data <- rbind(data[1:5, ], data[c(2, 2, 5), ], data[-(1:5), ])
  fit <- unconverged_ok(fit_island(data, source = "host", human = "Human",
                                   loci = c("a", "b", "c"), chains = 2, samples = 4,
                                   burnin = 1, thin = 3, seed = 5, target = NULL))
  expect_identical(fit$case_profile, c(1:5, 2L, 2L, 5L))
  for (chain in fit$chains) {
    withr::local_seed(1)
    assign(".Random.seed", chain$seed, envir = globalenv())
    native <- quietly(.Call("_tarnwick_island", unname(fit$isolates$table),
                            1, c(1, 1), c(1, 1), diag(1, 3), diag(1, 3),
                            4L, 1L, 3L, PACKAGE = "tarnwick"))
    expect_identical(dim(chain$hum_lik), c(5L, 3L, 4L))
    for (k in seq_along(native$hum_lik)) {
      expanded <- chain$hum_lik[fit$case_profile, , k]
      expect_identical(unname(expanded), native$hum_lik[[k]])
    }
  }
})

test_that("a fit is reproducible from its seed, whatever the backend", {
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)

  future::plan(future::sequential)
  reference <- fit_fixture(chains = 3, seed = 42)
  expect_identical(fit_results(fit_fixture(chains = 3, seed = 42)),
                   fit_results(reference))
  expect_false(identical(fit_fixture(chains = 3, seed = 43)$chains[[1]]$evolution,
                         reference$chains[[1]]$evolution))
  # Threads may change how the work is done, never the result.
  expect_identical(fit_results(fit_fixture(chains = 3, seed = 42, threads = 2))$chains,
                   fit_results(reference)$chains)

  # Workers load the package from the library of this session.
  future::plan(future::multisession, workers = 2)
  parallel <- fit_fixture(chains = 3, seed = 42)
  expect_identical(fit_results(parallel), fit_results(reference))
})

test_that("without a seed, the fit draws one from R's random number stream", {
  set.seed(5)
  first <- fit_fixture(seed = NULL)
  set.seed(5)
  second <- fit_fixture(seed = NULL)
  expect_identical(first$seed, second$seed)
  expect_identical(fit_results(first), fit_results(second))
  expect_identical(fit_results(fit_fixture(seed = first$seed))$chains,
                   fit_results(first)$chains)
})

test_that("the thread option is set only around the native run", {
  old <- options(tarnwick.threads = "outside")
  on.exit(options(old), add = TRUE)
  fit_fixture(threads = 3)
  expect_identical(getOption("tarnwick.threads"), "outside")
})

test_that("console lines are kept, and printed only when asked", {
  expect_silent(fit_fixture(chains = 1))
  expect_output(fit_fixture(chains = 2, verbose = TRUE),
                "Chain 1:\nMaximum ST is 11 total isolates is 17.*Chain 2:")
})

test_that("progress is reported block by block within the chains, with the time left", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  amounts <- numeric(0)
  messages <- character(0)
  withCallingHandlers(
    fit_fixture(chains = 3, samples = 8, burnin = 4, thin = 3),
    progression = function(p) {
      if (identical(p$type, "update")) {
        amounts <<- c(amounts, p$amount)
        messages <<- c(messages, p$message)
      }
    }
  )
  # The start, then the burn-in and the draws in blocks; every iteration
  # of every chain is counted once.
  expect_gt(length(amounts), 3L)
  expect_identical(sum(amounts), 3 * (4 + 8) * 3)
  expect_match(messages[length(messages) - 1L], "iteration [0-9]+ of 36, about .* left")
})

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

test_that("the summary has one row per parameter, named by the sources", {
  fit <- fit_fixture(chains = 2, samples = 12)
  s <- quiet_summary(fit)
  expect_s3_class(s, "tarnwick_fit_summary")
  sources <- fit$sources
  expect_identical(
    s$variable,
    c(paste0("migration[", rep(sources, each = 3), "<-",
             rep(sources, times = 3), "]"),
      paste0("mutation[", sources, "]"), paste0("recombination[", sources, "]")))
  expect_identical(s$parameter, rep(c("migration", "mutation", "recombination"),
                                    c(9, 3, 3)))
  expect_identical(s$source, c(rep(sources, each = 3), sources, sources))
  expect_identical(s$from, c(rep(sources, times = 3), rep(NA, 6)))
  expect_named(s, c("variable", "parameter", "source", "from", "median",
                    "q2.5", "q97.5", "rhat", "ess_bulk", "ess_tail"))
  # The statistics are those of the recorded draws (starting state left out).
  draws <- fit$chains[[1]]$evolution[-1, "mutation[Cattle]"]
  draws <- c(draws, fit$chains[[2]]$evolution[-1, "mutation[Cattle]"])
  row <- s[s$variable == "mutation[Cattle]", ]
  expect_equal(row$median, stats::median(draws))
  expect_equal(c(row$q2.5, row$q97.5),
               unname(stats::quantile(draws, c(0.025, 0.975))))
  wide <- quiet_summary(fit, probs = c(0.1, 0.9))
  expect_true("q10" %in% names(wide) && "q90" %in% names(wide))
  expect_error(summary(fit, probs = c(0.9, 0.1)), "`probs` must be two")
  expect_output(print(s), "Posterior of the island model parameters \\(2 chains x 12 draws\\)")
  expect_output(print(s), "mutation\\[Chicken\\]")
})

test_that("draws convert to posterior and coda formats", {
  fit <- fit_fixture(chains = 2, samples = 6, burnin = 1, thin = 4)
  variables <- colnames(fit$chains[[1]]$evolution)[-1]
  array <- posterior::as_draws_array(fit)
  expect_s3_class(array, "draws_array")
  expect_identical(dim(array), c(6L, 2L, length(variables)))
  expect_identical(posterior::variables(array), variables)
  expect_identical(unname(unclass(array)[, 2, "loglik"]),
                   fit$chains[[2]]$evolution[-1, "loglik"])
  expect_identical(posterior::as_draws(fit), array)
  df <- posterior::as_draws_df(fit)
  expect_s3_class(df, "draws_df")
  expect_identical(df[["mutation[Water]"]],
                   c(fit$chains[[1]]$evolution[-1, "mutation[Water]"],
                     fit$chains[[2]]$evolution[-1, "mutation[Water]"]))

  mcmc <- coda::as.mcmc.list(fit)
  expect_s3_class(mcmc, "mcmc.list")
  expect_identical(coda::nchain(mcmc), 2L)
  expect_identical(coda::varnames(mcmc), variables)
  expect_identical(stats::time(mcmc[[1]])[1:2], c(8, 12))
  expect_identical(unclass(mcmc[[1]])[, "loglik"],
                   fit$chains[[1]]$evolution[-1, "loglik"],
                   ignore_attr = TRUE)
})

test_that("print shows the data, the chains, acceptance rates and R-hat", {
  fit <- fit_fixture(chains = 2)
  out <- capture.output(unconverged_ok(print(fit)))
  expect_match(out[1], "2 chains x 8 draws \\(burn-in 6 iterations, then one draw every 3; seed 11\\)")
  expect_match(out[2], "5 human cases \\(\"Human\"\\), 3 loci; sources Water 5, Cattle 6, Chicken 6")
  accept <- Reduce(`+`, lapply(fit$chains, `[[`, "accept"))
  rate <- accept[2, 1] / sum(accept[2, ])
  expect_true(any(grepl(paste0("migration scale +",
                               formatC(rate, format = "f", digits = 3)), out)))
  expect_true(any(grepl("^Worst R-hat: ([0-9]+\\.[0-9]{3}|Inf) \\(", out)))
})

test_that("trace and density plots are returned for the chosen variables, not drawn", {
  fit <- fit_fixture(chains = 2)
  devices <- grDevices::dev.list()
  plots <- list(
    default = plot(fit),
    chosen = plot(fit, variables = c("mutation", "loglik")),
    density = plot(fit, variables = "mutation[Cattle]", type = "density"),
    plain_trace = tarnwick:::fit_plot_ggplot(fit, c("mutation[Water]", "loglik"),
                                             "trace"),
    plain_density = tarnwick:::fit_plot_ggplot(fit, "loglik", "density")
  )
  # Nothing was drawn: no device was opened.
  expect_identical(grDevices::dev.list(), devices)
  for (name in names(plots)) {
    expect_s3_class(plots[[name]], "ggplot")
  }
  shown <- unique(as.character(plots$plain_trace$data$variable))
  expect_identical(shown, c("mutation[Water]", "loglik"))
  expect_identical(nrow(plots$plain_trace$data), 2L * 2L * 8L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (name in names(plots)) expect_silent(print(plots[[name]]))
  expect_error(plot(fit, variables = "speed"),
               "`variables` names no variable of the fit: \"speed\"")
  expect_error(plot(fit, type = "pairs"), "'arg' should be one of")
})

test_that("summaries subset, head() and print like data frames", {
  fit <- fit_fixture(chains = 2)
  s <- quiet_summary(fit)
  header <- "Posterior of the island model parameters (2 chains x 8 draws)"
  cases <- list(
    columns = list(s[, c("variable", "median")], 15L, "median"),
    subset = list(subset(s, parameter == "mutation"), 3L, "rhat"),
    head = list(head(s, 2), 2L, "ess_tail"),
    rows = list(s[s$source == "Water", ], 5L, "q97.5")
  )
  for (name in names(cases)) {
    part <- cases[[name]][[1]]
    expect_identical(nrow(part), cases[[name]][[2]], label = name)
    out <- capture.output(print(part))
    expect_identical(out[1], header, label = name)
    expect_match(out[2], cases[[name]][[3]], fixed = TRUE, label = name)
    expect_length(out, cases[[name]][[2]] + 2L)
  }
  expect_plain_summary(s, "chains")
})

test_that("draws are counted from the chains, not from the settings", {
  fit <- fit_fixture(chains = 2, samples = 8)
  # A fit whose chains were cut after the run, as extending or thinning may.
  cut <- fit
  cut$chains <- lapply(cut$chains, function(chain) {
    chain$evolution <- chain$evolution[1:6, , drop = FALSE]
    chain
  })
  cut$chains[[2]]$evolution <- fit$chains[[2]]$evolution[1:7, , drop = FALSE]
  expect_identical(dim(posterior::as_draws_array(cut))[1:2], c(5L, 2L))
  expect_identical(attr(quiet_summary(cut), "samples"), 5L)
  expect_match(capture.output(unconverged_ok(print(cut)))[1], "2 chains x 5 draws")
  expect_identical(nrow(as.data.frame(cut)), 10L)
  expect_identical(coda::niter(coda::as.mcmc.list(cut)), 5L)
})

test_that("a fit converts to a data frame of its draws", {
  fit <- fit_fixture(chains = 2, samples = 6, burnin = 1, thin = 4)
  d <- as.data.frame(fit)
  variables <- colnames(fit$chains[[1]]$evolution)[-1]
  expect_identical(names(d), c("chain", "iteration", "draw", variables))
  expect_identical(d$chain, rep(1:2, each = 6))
  expect_identical(d$draw, rep(1:6, 2))
  expect_identical(d$iteration, rep(fit$chains[[1]]$evolution[-1, "iteration"], 2))
  expect_identical(d[d$chain == 2, "loglik"],
                   unname(fit$chains[[2]]$evolution[-1, "loglik"]))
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

test_that("a seeded fit leaves the session's random numbers alone", {
  set.seed(77)
  before <- .Random.seed
  fit <- fit_fixture(seed = 3)
  expect_identical(.Random.seed, before)
  expect_s3_class(fit, "tarnwick_fit")
})
