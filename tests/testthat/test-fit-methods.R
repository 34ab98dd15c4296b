# What a fit gives its user: summary, print, draws in the formats of
# posterior and coda, plots and data frames.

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
  fit <- fit_fixture(chains = 2, sampler = "fixed")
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
