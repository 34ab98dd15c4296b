# The plots of fits, attributions and self-attributions: one theme, chains
# that can be told apart, and the labels a reader needs.

# The text of every title, subtitle and axis label of a built plot.
plot_labels <- function(p) {
  unlist(p$labels[c("title", "subtitle", "x", "y")], use.names = FALSE)
}

test_that("every plot of the package has the package's theme", {
  fit <- fit_fixture(chains = 2, samples = 10)
  fit$humans$year <- c(1, 1, 2, 2, 2)
  a <- unconverged_ok(attribute_cases(fit, "year", draws = 2, burnin = 20, seed = 1))
  check <- unconverged_ok(self_attribution(
    separated_isolates(6), source = "host", human = "Human",
    loci = c("a", "b", "c"), chains = 2, samples = 10, burnin = 5, thin = 5,
    target = NULL, holdout = 0.3, seed = 2,
    attribution = list(draws = 2, burnin = 20)))
  plots <- list(
    trace = plot(fit), density = plot(fit, type = "density"),
    rank = plot(fit, type = "rank"), convergence = plot(fit, type = "convergence"),
    shares = plot(unconverged_ok(attribute_cases(fit, draws = 2, burnin = 20,
                                                 seed = 1))),
    by_level = plot(a), cases = plot(case_probabilities(a)),
    confusion = plot(check))
  theme <- tarnwick:::theme_tarnwick()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (name in names(plots)) {
    p <- plots[[name]]
    expect_s3_class(p, "ggplot")
    expect_identical(p$theme$plot.title.position, "plot", label = name)
    expect_identical(p$theme$strip.background, theme$strip.background,
                     label = name)
    expect_silent(print(p))
  }
})

test_that("four chains get four colours that differ in hue and lightness", {
  colours <- tarnwick:::palette_tarnwick(4)
  expect_identical(length(unique(colours)), 4L)
  hcl <- grDevices::convertColor(t(grDevices::col2rgb(colours)) / 255,
                                 from = "sRGB", to = "Lab")
  # Lightness (CIE L*) far from white and black, so that no chain vanishes
  # on a light or a dark background.
  expect_true(all(hcl[, "L"] > 30 & hcl[, "L"] < 75))
  expect_identical(length(tarnwick:::palette_tarnwick(11)), 11L)
  fit <- fit_fixture(chains = 4, samples = 8)
  built <- ggplot2::ggplot_build(plot(fit, variables = "loglik"))
  expect_setequal(unique(built$data[[1]]$colour), colours)
})

test_that("trace plots put the sampler's iterations on x and plain numbers on the axes", {
  fit <- fit_fixture(chains = 2, samples = 8)
  p <- plot(fit, variables = c("mutation[Water]", "loglik"))
  expect_identical(p$labels$x, "Iteration")
  draws <- as.data.frame(fit)
  expect_identical(p$data$iteration[p$data$variable == "loglik"], draws$iteration)
  expect_identical(tarnwick:::plain_numbers(c(600000, 0.00015, -40140, NA)),
                   c("600,000", "0.00015", "-40,140", ""))
  expect_identical(tarnwick:::plain_numbers(c(0, 0.5, 1)), c("0", "0.5", "1"))
})

test_that("rank plots count every draw of every chain once", {
  fit <- fit_fixture(chains = 3, samples = 10)
  p <- plot(fit, variables = "mutation", type = "rank", bins = 5)
  counts <- p$data[p$data$bin < 5, ]
  per <- tapply(counts$count, list(counts$variable, counts$chain), sum)
  expect_true(all(per == 10))
  expect_error(plot(fit, type = "rank", bins = 1), "`bins` must be at least 2")
  # Too few draws to follow the run: the plot says why instead.
  expect_error(plot(fit_fixture(samples = 6), type = "convergence"),
               "keeps 6 draws per chain, too few")
})

test_that("bayesplot reads a fit directly, through as.array()", {
  skip_if_not_installed("bayesplot")
  fit <- fit_fixture(chains = 2, samples = 8)
  a <- as.array(fit)
  expect_identical(dim(a), c(8L, 2L, ncol(fit$chains[[1]]$evolution) - 1L))
  expect_identical(names(dimnames(a)), c("iteration", "chain", "variable"))
  expect_identical(dimnames(a)$iteration,
                   as.character(fit$chains[[1]]$evolution[-1, "iteration"]))
  expect_identical(unname(a[, 2, "loglik"]), unname(fit$chains[[2]]$evolution[-1, "loglik"]))
  for (f in list(bayesplot::mcmc_trace, bayesplot::mcmc_rank_overlay,
                 bayesplot::mcmc_dens_overlay)) {
    expect_s3_class(f(fit, pars = "mutation[Water]"), "ggplot")
  }
})

test_that("the case heatmap has a legend for novel profiles", {
  fit <- fit_fixture(chains = 2, samples = 8)
  p <- case_probabilities(unconverged_ok(attribute_cases(fit, draws = 2,
                                                         burnin = 20, seed = 1)))
  expect_true(any(p$novel))
  built <- ggplot2::ggplot_build(plot(p, by = "case"))
  legends <- vapply(built$plot$scales$scales, function(s) {
    paste(s$aesthetics[1], if (is.character(s$name)) s$name else "")
  }, character(1))
  expect_true("colour Novel profile" %in% legends)
  expect_match(plot(p, by = "case")$labels$subtitle,
               paste0("^", sum(p$novel), " of 5 cases seen in no source$"))
  # No novel profile: no legend, and the subtitle says none.
  p$novel[] <- FALSE
  expect_match(plot(p)$labels$subtitle, "^0 of")
})

test_that("the confusion plot's title fits a 5 x 4 inch figure", {
  check <- unconverged_ok(self_attribution(
    separated_isolates(6), source = "host", human = "Human",
    loci = c("a", "b", "c"), chains = 2, samples = 10, burnin = 5, thin = 5,
    target = NULL, holdout = 0.3, seed = 2,
    attribution = list(draws = 2, burnin = 20)))
  grDevices::pdf(NULL, width = 5, height = 4)
  on.exit(grDevices::dev.off(), add = TRUE)
  grob <- ggplot2::ggplotGrob(plot(check))
  for (part in c("title", "subtitle")) {
    text <- grob$grobs[[which(grob$layout$name == part)]]
    width <- grid::convertWidth(grid::grobWidth(text), "in", valueOnly = TRUE)
    expect_lt(width, 5 - 0.2)
  }
})

test_that("shares by level show the cases of each level, and an unconverged fit says so", {
  fit <- simulated_fit(rbind(A = c(a = 0.7, b = 0.3), B = c(0.3, 0.7)),
                       c(30, 20), iterations = 2)
  a <- attribute_cases(fit, "level", draws = 2, burnin = 50, seed = 1)
  p <- plot(a)
  labels <- as.vector(ggplot2::ggplot_build(p)$layout$panel_params[[1]]$x$get_labels())
  expect_identical(labels, c("A\n(30)", "B\n(20)"))
  expect_identical(p$labels$x, "level (cases)")
  expect_null(p$labels$subtitle)
  # The report puts the fit's verdict on the attribution.
  a$convergence <- list(reached = FALSE, rhat = 1.2, rhat_variable = "mutation[a]")
  expect_identical(plot(a)$labels$subtitle,
                   "Not converged: do not rely on these shares; worst R-hat 1.200 (mutation[a])")
  overall <- attribute_cases(fit, draws = 2, burnin = 50, seed = 1)
  overall$convergence <- a$convergence
  expect_match(plot(overall)$labels$subtitle, "^Not converged")
  expect_identical(plot(overall)$labels$title, "50 human cases")
})
