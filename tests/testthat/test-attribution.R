routine_args <- function(...) tarnwick:::shares_routine_args(...)
sampler <- function(...) tarnwick:::shares_sampler(...)

test_that("grouping identical likelihood rows keeps the mixture log-likelihood", {
  set.seed(11)
  distinct <- matrix(log(stats::runif(12, 1e-3, 1)) - 700, 4, 3)
  l <- distinct[c(1, 2, 1, 3, 4, 4, 1, 2), ]
  grouped <- routine_args(l)
  separate <- routine_args(l, group = FALSE)
  expect_equal(nrow(grouped$humans), 4)
  expect_equal(sort(grouped$humans[, 2]), c(1, 2, 2, 3))
  expect_equal(grouped$rows[grouped$case_row, ], l)
  expect_equal(apply(grouped$lik[[2]], 1, max), rep(1, 4))
  for (log_odds in list(c(0, 0), c(1.5, -2), c(-8, 3))) {
    pi <- exp(c(log_odds, 0)) / sum(exp(c(log_odds, 0)))
    direct <- sum(log(exp(l + 700) %*% pi) - 700)
    value <- call_log_lik(grouped$humans, grouped$lik, log_odds)
    expect_equal(value, direct, tolerance = 1e-12)
    expect_equal(call_log_lik(separate$humans, separate$lik, log_odds), value,
                 tolerance = 1e-12)
  }
})

test_that("rows with a zero likelihood under some sources are kept, impossible cases stop", {
  l <- rbind(c(-1, -Inf), c(-Inf, -2), c(-1, -Inf))
  args <- routine_args(l)
  expect_equal(args$humans[, 2], c(2, 1)[order(args$rows[, 1] == -1, decreasing = TRUE)])
  expect_equal(call_log_lik(args$humans, args$lik, 0), 3 * log(0.5) - 4)
  expect_error(routine_args(rbind(c(-Inf, -Inf), c(-1, -1))), "zero")
  expect_error(routine_args(rbind(c(NaN, -1))), "missing")
})

test_that("grouped and separate likelihood rows give the same draws from one seed", {
  fit <- simulated_fit(c(0.5, 0.3, 0.2), 60, profiles = 4, iterations = 3)
  lik <- lapply(fit$chains, function(chain) chain$hum_lik)
  run <- function(group) {
    set.seed(3)
    sampler(lik, fit$case_profile, c(1, 1, 1), draws = 3, thin = 2,
            burnin = 150, group = group)
  }
  expect_equal(run(TRUE), run(FALSE), tolerance = 1e-10)
})

test_that("two-source shares follow the exact posterior under the Dirichlet prior", {
  set.seed(5)
  l <- cbind(log(stats::runif(15)), log(stats::runif(15)))
  l[1:5, 2] <- l[1:5, 2] - 3
  colnames(l) <- c("first", "second")
  probs <- c(0.025, 0.25, 0.5, 0.75, 0.975)
  for (alpha in list(c(1, 1), c(3, 3), c(0.5, 4))) {
    a <- attribute_cases(fit_from_rows(list(list(l))), prior = alpha,
                         draws = 6000, thin = 3, burnin = 500, seed = 1)
    estimate <- stats::quantile(a$shares[[1]][, "first"], probs, names = FALSE)
    expect_lt(max(abs(estimate - two_source_quantiles(l, alpha, probs))), 0.02)
  }
})

test_that("intervals cover known shares and medians lie close to them", {
  truth <- c(cattle = 0.55, chicken = 0.3, water = 0.15)
  fit <- simulated_fit(truth, 1500, profiles = 12, iterations = 20)
  a <- attribute_cases(fit, draws = 10, burnin = 500, seed = 2)
  s <- summary(a)
  expect_equal(as.character(s$source), names(truth))
  expect_true(all(s$lower < 100 * truth & 100 * truth < s$upper))
  expect_lt(max(abs(s$median - 100 * truth)), 5)
  expect_true(all(s$upper - s$lower < 15))
  expect_gt(a$accept, 0.1)
})

test_that("a covariate gives one share vector per level, differing where the truth does", {
  truth <- rbind(early = c(a = 0.7, b = 0.2, c = 0.1),
                 late = c(a = 0.1, b = 0.2, c = 0.7))
  fit <- simulated_fit(truth, c(600, 500), profiles = 12, iterations = 10)
  a <- attribute_cases(fit, covariate = "level", draws = 20, burnin = 500,
                       seed = 4)
  s <- summary(a)
  expect_equal(a$levels, c("early", "late"))
  expect_equal(unname(a$cases), c(600, 500))
  expect_true(all(s$lower < 100 * c(t(truth)) & 100 * c(t(truth)) < s$upper))
  early <- s[s$level == "early", ]
  late <- s[s$level == "late", ]
  apart <- early$upper < late$lower | late$upper < early$lower
  expect_equal(apart, c(TRUE, FALSE, TRUE))

  # The same grouping given in other forms gives the same shares.
  forms <- list(
    vector = fit$humans$level,
    factor = factor(fit$humans$level),
    data_frame = fit$humans["level"]
  )
  for (form in names(forms)) {
    b <- attribute_cases(fit, covariate = forms[[form]], draws = 20,
                         burnin = 500, seed = 4)
    expect_equal(b$shares, a$shares, label = form)
  }
  reversed <- attribute_cases(fit, factor(fit$humans$level,
                                          c("late", "early")),
                              draws = 1, burnin = 0, seed = 4)
  expect_equal(reversed$levels, c("late", "early"))
})

test_that("crossed covariates form one level per combination present", {
  fit <- simulated_fit(c(0.5, 0.5), 40, iterations = 2)
  fit$humans$sex <- rep(c("f", "m"), 20)
  fit$humans$area <- rep(c("north", "south", "south", "south"), 10)
  a <- attribute_cases(fit, c("sex", "area"), draws = 1, burnin = 0, seed = 1)
  expect_equal(a$levels, c("f / north", "f / south", "m / south"))
  expect_equal(unname(a$cases), c(10, 10, 20))
  expect_equal(a$covariate, "sex x area")
})

test_that("per-case probabilities sum to one and follow the case's likelihood", {
  l <- rbind(c(-1, -30), c(-30, -1), c(-2, -2), c(-2, -2))
  rows <- list(list(l, l + 0.5), list(l - 1))
  a <- attribute_cases(fit_from_rows(rows, c("x", "y")), draws = 50,
                       burnin = 200, seed = 1)
  p <- as.matrix(case_probabilities(a)[c("x", "y")])
  expect_equal(dim(p), c(4L, 2L))
  expect_equal(colnames(p), c("x", "y"))
  expect_equal(rowSums(p), rep(1, 4))
  expect_gt(p[1, "x"], 0.999)
  expect_gt(p[2, "y"], 0.999)
  expect_equal(p[3, ], p[4, ])
  # With equal likelihoods a case's probabilities are the average shares.
  expect_equal(unname(p[3, ]), unname(colMeans(a$shares[[1]])))
})

test_that("each draw is paired with the genotype iteration it came from", {
  # Two iterations that disagree completely: the per-case probabilities
  # must be the average over both, not those of either.
  l1 <- rbind(c(0, -50), c(0, -50))
  l2 <- rbind(c(-50, 0), c(-50, 0))
  a <- attribute_cases(fit_from_rows(list(list(l1, l2)), c("x", "y")),
                       draws = 20, thin = 1, burnin = 50, seed = 1)
  expect_equal(a$iteration, rep(1:2, each = 20))
  expect_equal(case_probabilities(a)$x, c(0.5, 0.5), tolerance = 1e-6)
})

test_that("a seed reproduces the result and leaves the session's stream alone", {
  fit <- simulated_fit(c(0.6, 0.4), 30, iterations = 2)
  set.seed(99)
  expected <- stats::runif(3)
  set.seed(99)
  a <- attribute_cases(fit, draws = 2, burnin = 50, seed = 7)
  expect_equal(stats::runif(3), expected)
  b <- attribute_cases(fit, draws = 2, burnin = 50, seed = 7)
  expect_identical(b$shares, a$shares)
  expect_identical(b$case_probabilities, a$case_probabilities)
  c <- attribute_cases(fit, draws = 2, burnin = 50, seed = 8)
  expect_false(identical(c$shares, a$shares))

  unseeded <- attribute_cases(fit, draws = 2, burnin = 50)
  again <- attribute_cases(fit, draws = 2, burnin = 50, seed = unseeded$seed)
  expect_identical(again$shares, unseeded$shares)
})

test_that("one source explains every case", {
  l <- matrix(c(-1, -2, -3), ncol = 1, dimnames = list(NULL, "only"))
  a <- attribute_cases(fit_from_rows(list(list(l, l))), draws = 2, seed = 1)
  expect_equal(unname(a$shares[[1]]), matrix(1, 4, 1))
  p <- case_probabilities(a)
  expect_equal(p$only, rep(1, 3))
  expect_equal(c(p$only_lower, p$only_upper), rep(1, 6))
})

test_that("bad arguments stop with a message naming them", {
  fit <- simulated_fit(c(0.5, 0.5), 10, iterations = 1, chains = 1)
  empty <- fit
  empty$chains <- list(list(hum_lik = array(0, c(10, 2, 0))))
  wrong <- fit
  wrong$chains[[1]]$hum_lik <- wrong$chains[[1]]$hum_lik[-1, , , drop = FALSE]
  one_case <- fit_from_rows(list(list(rbind(c(x = -1, y = -2)))))
  twice <- fit
  twice$humans <- cbind(fit$humans, case = 1)
  cases <- list(
    list(quote(attribute_cases(list())), "`fit`"),
    list(quote(attribute_cases(empty)), "no recorded iterations"),
    list(quote(attribute_cases(wrong)), "inconsistent"),
    list(quote(attribute_cases(fit, "nonexistent")), "`covariate`.*column"),
    list(quote(attribute_cases(fit, 1:3)), "`covariate` has 3 entries"),
    list(quote(attribute_cases(fit, c(NA, rep("a", 9)))), "missing for 1"),
    list(quote(attribute_cases(fit, prior = c(1, 2, 3))), "`prior`"),
    list(quote(attribute_cases(fit, prior = 0)), "`prior`"),
    list(quote(attribute_cases(fit, prior = c(source_1 = 5))),
         "named `prior` must give one concentration to each source"),
    list(quote(attribute_cases(fit, prior = c(source_1 = 1, other = 2))),
         "it names \"source_1\", \"other\""),
    list(quote(attribute_cases(one_case, "cse")),
         "`covariate` \"cse\" is not a column.*pass a factor"),
    list(quote(attribute_cases(twice, "case")),
         "more than one column named \"case\""),
    list(quote(attribute_cases(fit, groups = c(g = "source_1"))),
         "`groups` must be a named list"),
    list(quote(attribute_cases(fit, groups = list("source_1"))),
         "needs a name"),
    list(quote(attribute_cases(fit, groups = list(g = "pig"))),
         "names sources that the fit does not have: \"pig\""),
    list(quote(attribute_cases(fit, groups = list(g = character()))),
         "at least one source"),
    list(quote(attribute_cases(fit, groups = list(g = "source_1",
                                                  h = "source_1"))),
         "puts \"source_1\" in more than one group"),
    list(quote(attribute_cases(fit, groups = list(source_2 = "source_1"))),
         "group name \"source_2\" in `groups` is also a source"),
    list(quote(attribute_cases(fit, draws = 0)), "`draws`"),
    list(quote(attribute_cases(fit, thin = 1.5)), "`thin`"),
    list(quote(attribute_cases(fit, burnin = -1)), "`burnin`"),
    list(quote(attribute_cases(fit, seed = "a")), "`seed`"),
    list(quote(summary(attribute_cases(fit, draws = 1, burnin = 0, seed = 1),
                       interval = 1)), "`interval`"),
    list(quote(share_draws(fit)), "`x`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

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

test_that("a fitted island model recovers the shares human cases were drawn with", {
  truth <- c(cattle = 0.5, chicken = 0.3, water = 0.2)
  data <- simulated_isolates(truth, sources = 30, humans = 150, seed = 3)
  fit <- unconverged_ok(fit_island(data, source = "host", human = "Human",
                                   loci = grep("^locus", names(data)), chains = 2,
                                   samples = 50, burnin = 20, thin = 10, seed = 1,
                                   target = NULL))
  a <- unconverged_ok(attribute_cases(fit, draws = 10, burnin = 500, seed = 1))
  s <- summary(a)
  expect_equal(as.character(s$source), names(truth))
  expect_true(all(s$lower < 100 * truth & 100 * truth < s$upper))
  expect_lt(max(abs(s$median - 100 * truth)), 8)

  # Cases are assigned mostly to the source they were drawn from.
  p <- case_probabilities(a)
  assigned <- a$sources[max.col(p[a$sources])]
  expect_gt(mean(assigned == fit$humans$origin), 0.8)

  # A covariate taken from the data splits the cases as the data does.
  by_origin <- unconverged_ok(attribute_cases(fit, "origin", draws = 2, burnin = 200,
                                              seed = 1))
  expect_equal(unname(by_origin$cases),
               as.vector(table(fit$humans$origin)[by_origin$levels]))
  own <- vapply(by_origin$levels, function(level) {
    stats::median(by_origin$shares[[level]][, level])
  }, numeric(1))
  expect_true(all(own > 0.6))
})

test_that("grouped sources sum the shares and case probabilities draw by draw", {
  fit <- simulated_fit(c(a = 0.5, b = 0.3, c = 0.2), 60, profiles = 5,
                       iterations = 3)
  attribute <- function(groups) {
    attribute_cases(fit, groups = groups, draws = 3, burnin = 100, seed = 1)
  }
  plain <- attribute(NULL)
  grouped <- attribute(list(ab = c("a", "b")))
  expect_identical(grouped$sources, c("ab", "c"))
  expect_identical(grouped$groups, list(ab = c("a", "b"), c = "c"))
  draws <- plain$shares[[1]]
  expect_identical(grouped$shares[[1]],
                   cbind(ab = draws[, "a"] + draws[, "b"], c = draws[, "c"]))
  s <- summary(grouped)
  expect_identical(as.character(s$source), c("ab", "c"))
  expect_equal(s$median[1], 100 * stats::median(draws[, "a"] + draws[, "b"]))
  expect_match(capture.output(print(grouped)), "Grouped sources: ab = a \\+ b",
               all = FALSE)
  p <- case_probabilities(grouped)
  q <- case_probabilities(plain)
  expect_equal(p$ab, q$a + q$b)
  expect_identical(p[c("c", "c_lower", "c_upper")], q[c("c", "c_lower", "c_upper")])
  expect_true(all(p$ab_lower <= p$ab & p$ab <= p$ab_upper))
  expect_true(all(p$ab_lower >= pmax(q$a_lower, q$b_lower)))
  expect_identical(levels(plot(grouped)$data$source), c("c", "ab"))

  # A group takes the place of its first member; a group of one renames.
  expect_identical(attribute(list(bc = c("c", "b")))$sources, c("a", "bc"))
  renamed <- attribute(list(first = "a"))
  expect_identical(unname(renamed$shares[[1]]), unname(draws))
})

test_that("missing covariate values kept as a level are attributed as one level", {
  fit <- simulated_fit(c(0.5, 0.5), 30, iterations = 2)
  year <- rep(c(2001, NA, 2002), 10)
  a <- attribute_cases(fit, addNA(factor(year)), draws = 1, burnin = 0, seed = 1)
  expect_identical(a$levels, c("2001", "2002", "(missing)"))
  expect_equal(unname(a$cases), c(10, 10, 10))
  expect_identical(levels(summary(a)$level), a$levels)
  expect_error(attribute_cases(fit, year), "missing for 10 cases")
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

test_that("per-case results carry the case's data, mean, interval and novelty", {
  fit <- fit_fixture(chains = 2, samples = 8)
  a <- unconverged_ok(attribute_cases(fit, draws = 4, burnin = 50, seed = 1))
  p <- case_probabilities(a)
  expect_s3_class(p, "data.frame")
  interval <- c(rbind(fit$sources, paste0(fit$sources, "_lower"),
                      paste0(fit$sources, "_upper")))
  expect_named(p, c(names(fit$humans), "profile", interval, "novel",
                    "differing_loci"))
  expect_identical(p[names(fit$humans)], fit$humans, ignore_attr = TRUE)
  expect_identical(p$profile, fit$case_profile)
  expect_equal(rowSums(p[fit$sources]), rep(1, 5), ignore_attr = TRUE)
  for (source in fit$sources) {
    expect_true(all(p[[paste0(source, "_lower")]] <= p[[source]] &
                      p[[source]] <= p[[paste0(source, "_upper")]]))
  }
  # Only the fifth case carries an allele no source has, at one locus.
  expect_identical(p$novel, c(FALSE, FALSE, FALSE, FALSE, TRUE))
  expect_identical(p$differing_loci, c(0L, 0L, 0L, 0L, 1L))

  # A hand-built fit has no isolate table to compare profiles with.
  hand <- case_probabilities(attribute_cases(
    simulated_fit(c(0.5, 0.5), 10, iterations = 1), draws = 1, burnin = 0,
    seed = 1))
  expect_true(all(is.na(hand$novel)))
  # Columns of the cases that clash with the results are renamed.
  expect_identical(names(hand)[1:5],
                   c("case", "level", "source", "case_profile", "profile"))
})

test_that("per-case intervals are quantiles of the per-draw probabilities", {
  l <- rbind(c(-1, -2), c(-3, -1))
  rows <- list(list(l, l + rep(c(0.4, -0.3), each = 2)), list(l - 0.2))
  a <- attribute_cases(fit_from_rows(rows, c("x", "y")), draws = 40,
                       burnin = 100, seed = 1)
  p <- case_probabilities(a)
  chain_rows <- rep(seq_along(rows), lengths(rows) * 40)
  for (i in 1:2) {
    by_draw <- vapply(seq_len(nrow(a$shares[[1]])), function(k) {
      m <- rows[[chain_rows[k]]][[a$iteration[k]]]
      w <- a$shares[[1]][k, ] * exp(m[i, ])
      w[[1]] / sum(w)
    }, numeric(1))
    expect_equal(p$x[i], mean(by_draw))
    expect_equal(c(p$x_lower[i], p$x_upper[i]),
                 unname(stats::quantile(by_draw, c(0.025, 0.975))))
  }
  expect_identical(a$case_quantile_draws, 120)
})

test_that("per-case quantiles read a bounded, evenly spaced set of draws", {
  tracker <- function(...) tarnwick:::case_tracker(...)$kept
  cases <- list(
    list(cases = 1:10, members = list(1, 2), total = 40, kept = 40L),
    list(cases = 1:10, members = list(1, 2), total = 5000, kept = 1000L),
    list(cases = rep(1:2000, 2), members = list(1, 2, 3), total = 10000,
         kept = 500L),
    list(cases = 1:2000, members = list(1:2, 3), total = 10000, kept = 750L)
  )
  for (case in cases) {
    expect_identical(tracker(case$cases, case$members, case$total), case$kept)
  }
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
