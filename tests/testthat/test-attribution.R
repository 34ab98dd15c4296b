# attribute_cases(): shares overall, by covariate and for grouped sources.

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
    list(quote(attribute_cases(fit, c(NaN, rep(1, 9)))), "missing for 1 cases \\(rows 1\\)"),
    list(quote(attribute_cases(fit, c("level", "level"))),
         "`covariate` names column \"level\" more than once"),
    list(quote(attribute_cases(fit, c("level", "nope"))),
         "`covariate` names columns that the human cases do not have: \"nope\""),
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
