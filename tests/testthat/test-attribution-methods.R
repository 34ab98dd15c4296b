# What an attribution gives its user: print, summary, draws and plots.

test_that("print, summary, draws and plot describe the same shares", {
  truth <- rbind(A = c(a = 0.7, b = 0.3), B = c(a = 0.3, b = 0.7))
  fit <- simulated_fit(truth, 100, iterations = 3)
  a <- attribute_cases(fit, "level", draws = 4, burnin = 200, seed = 1)
  s <- summary(a)
  expect_s3_class(s, "summary.tarnwick_attribution")
  expect_equal(nrow(s), 4)
  expect_true(all(s$lower <= s$median & s$median <= s$upper))
  narrow <- summary(a, interval = 0.5)
  expect_true(all(narrow$lower >= s$lower & narrow$upper <= s$upper))

  printed <- capture.output(print(a))
  expect_match(printed, "Attribution of 200 human cases to 2 sources",
               fixed = TRUE, all = FALSE)
  expect_match(printed, "Covariate: level (2 levels)", fixed = TRUE,
               all = FALSE)
  cell <- sprintf("%.1f [%.1f, %.1f]", s$median[1], s$lower[1], s$upper[1])
  expect_match(printed, cell, fixed = TRUE, all = FALSE)
  expect_match(capture.output(print(s)), cell, fixed = TRUE, all = FALSE)
  expect_output(print(s[s$level == "B", c("source", "median")]), "median")

  draws <- share_draws(a)
  expect_identical(as.data.frame(a), draws)
  expect_equal(nrow(draws), 2 * 2 * 3 * 4)
  expect_equal(names(draws), c("level", "chain", "iteration", "draw", "a", "b"))
  expect_equal(draws$a + draws$b, rep(1, nrow(draws)))
  b_of_B <- draws$b[draws$level == "B"]
  expect_equal(s$median[4], 100 * stats::median(b_of_B))

  skip_if_not_installed("posterior")
  d <- posterior::as_draws_df(a)
  expect_equal(posterior::variables(d), c("a[A]", "b[A]", "a[B]", "b[B]"))
  expect_equal(posterior::nchains(d), 2)
  expect_equal(as.numeric(d[["b[B]"]]), b_of_B)
})

test_that("the plot of an attribution renders to a PNG file", {
  fit <- simulated_fit(rbind(A = c(a = 0.7, b = 0.3), B = c(0.3, 0.7)), 50,
                       iterations = 2)
  for (covariate in list(NULL, "level")) {
    a <- attribute_cases(fit, covariate, draws = 2, burnin = 100, seed = 1)
    file <- tempfile(fileext = ".png")
    devices <- grDevices::dev.list()
    p <- plot(a)
    expect_identical(grDevices::dev.list(), devices)
    expect_s3_class(p, "ggplot")
    grDevices::png(file, width = 800, height = 500)
    print(p)
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
    unlink(file)
  }
})

test_that("attribution summaries subset, head() and print like data frames", {
  truth <- rbind(A = c(a = 0.6, b = 0.3, c = 0.1),
                 B = c(a = 0.3, b = 0.3, c = 0.4))
  fit <- simulated_fit(truth, 40, iterations = 2)
  s <- summary(attribute_cases(fit, "level", draws = 2, burnin = 50, seed = 1))
  cases <- list(
    head = list(head(s, 2), "A", c("a", "b")),
    one_source = list(s[s$source == "c", ], c("A", "B"), "c"),
    subset = list(subset(s, level == "B"), "B", c("a", "b", "c")),
    ragged = list(s[c(1, 5), ], c("A", "B"), c("a", "b"))
  )
  for (name in names(cases)) {
    part <- cases[[name]][[1]]
    table <- tarnwick:::attribution_table(part, 1L)
    expect_identical(rownames(table), cases[[name]][[2]], label = name)
    expect_identical(names(table), c("cases", cases[[name]][[3]]), label = name)
    out <- capture.output(print(part))
    expect_match(out[1], "posterior median", label = name)
    cell <- sprintf("%.1f [%.1f, %.1f]", part$median[1], part$lower[1],
                    part$upper[1])
    expect_match(out, cell, fixed = TRUE, all = FALSE, label = name)
  }
  expect_identical(tarnwick:::attribution_table(s[c(1, 5), ], 1L)["A", "b"], "")
  expect_plain_summary(s, "interval")
})

test_that("the heatmap of per-case probabilities is returned, by profile or by case", {
  fit <- fit_fixture(chains = 2, samples = 8)
  fit$humans$year <- c(1, 1, 2, 2, 2)
  a <- unconverged_ok(attribute_cases(fit, "year", draws = 2, burnin = 20, seed = 1))
  p <- case_probabilities(a)
  devices <- grDevices::dev.list()
  by_profile <- plot(p)
  by_case <- plot(p, by = "case")
  expect_identical(grDevices::dev.list(), devices)
  expect_s3_class(by_profile, "ggplot")
  expect_identical(nrow(by_profile$data), length(unique(p$profile)) * 3L)
  expect_identical(nrow(by_case$data), 5L * 3L)
  later <- plot(p[p$year == 2, ], by = "case")
  expect_identical(nrow(later$data), 3L * 3L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(print(by_profile))
  expect_error(plot(p[c("year", "novel")]), "`x` must hold the probability")
})
