test_that("perfectly separated sources are recovered every time", {
  data <- separated_isolates(10)
  designs <- list(holdout = list(holdout = 0.3), folds = list(folds = 3))
  for (design in names(designs)) {
    check <- do.call(self_attribute, c(list(data, seed = 2), designs[[design]]))
    expect_equal(check$accuracy, 1, label = design)
    expect_equal(check$per_source$accuracy, rep(1, 3), label = design)
    expect_equal(sum(check$confusion), sum(diag(check$confusion)))
    expect_equal(rownames(check$confusion), c("Cattle", "Chicken", "Water"))
    expect_equal(rowSums(as.matrix(check$cases[, check$sources])),
                 rep(1, nrow(check$cases)))
  }
  expect_equal(check$cases$row, seq_len(nrow(data)))
  expect_equal(check$cases$source, data$host)
  sizes <- table(check$cases$source, check$cases$fold)
  expect_true(all(apply(sizes, 1, sort) == c(3, 3, 4)))
})

test_that("the holdout is stratified by source and leaves the human cases out", {
  data <- rbind(separated_isolates(10),
                data.frame(host = "Human", a = 1, b = 1, c = 1))
  data$host <- factor(data$host, c("Water", "Human", "Cattle", "Chicken"))
  check <- self_attribute(data, holdout = 0.2, seed = 5)
  expect_equal(check$per_source$source, c("Water", "Cattle", "Chicken"))
  expect_equal(check$per_source$held_out, c(2, 2, 2))
  expect_false(any(check$cases$row == nrow(data)))
  expect_equal(check$cases$source, as.character(data$host[check$cases$row]))
})

test_that("folds left empty by small sources are skipped", {
  data <- separated_isolates(4)
  check <- self_attribute(data, folds = 6, seed = 1)
  expect_equal(check$cases$row, seq_len(nrow(data)))
  expect_lte(length(unique(check$cases$fold)), 4)
})

test_that("the split folds every source into near-equal parts", {
  by_source <- list(x = 1:10, y = 11:17)
  set.seed(1)
  fold <- tarnwick:::holdout_folds(by_source, 0.2, 3L, 20L)
  expect_equal(as.vector(table(fold[1:10])), c(4, 3, 3))
  expect_equal(as.vector(table(fold[11:17])), c(3, 2, 2))
  expect_true(all(is.na(fold[18:20])))
  single <- tarnwick:::holdout_folds(by_source, 0.25, NULL, 17L)
  expect_equal(c(sum(single[1:10], na.rm = TRUE), sum(single[11:17], na.rm = TRUE)),
               c(2, 2))
})

test_that("a seed reproduces the assessment and leaves the session's stream alone", {
  data <- separated_isolates(10)
  set.seed(42)
  expected <- stats::runif(2)
  set.seed(42)
  first <- self_attribute(data, holdout = 0.3, seed = 9)
  expect_equal(stats::runif(2), expected)
  second <- self_attribute(data, holdout = 0.3, seed = 9)
  expect_identical(second$cases, first$cases)
  other <- self_attribute(data, holdout = 0.3, seed = 10)
  expect_false(identical(other$cases$row, first$cases$row))
})

test_that("bad arguments stop with a message naming them", {
  data <- separated_isolates(10)
  small <- data[c(1:3, 11:20, 21:30), ]
  cases <- list(
    list(quote(self_attribute(as.list(data))), "`data`"),
    list(quote(self_attribution(data, "nope", "Human", c("a", "b"))), "`source`"),
    list(quote(self_attribute(data, foo = 1)),
         "^`foo` is not an argument of fit_island\\(\\) or island_isolates\\(\\), to which self_attribution\\(\\) passes `...`; they take `chains`, "),
    list(quote(self_attribution(data, "host", "Human", c("a", "b"),
                                attribution = list(groups = list(Farm = c("Cattle", "Chicken"))))),
         "`attribution` cannot give `groups`: every held-out isolate is assigned to one of the fitted sources"),
    list(quote(self_attribution(data, "host", "Human", c("a", "b"),
                                attribution = list(draw = 2))),
         "`attribution` names `draw`, which is not an argument of attribute_cases\\(\\)"),
    list(quote(self_attribute(rbind(data, data.frame(host = "Pig", a = 1, b = 1, c = 1)))),
         "Every source needs at least two isolates; \"Pig\" in column \"host\" has fewer"),
    list(quote(self_attribute(data, holdout = 1)), "`holdout`"),
    list(quote(self_attribute(data, folds = 1)), "`folds`"),
    list(quote(self_attribute(small, holdout = 0.5)), "\"Cattle\" has 3"),
    list(quote(self_attribute(data[data$host == "Human", ])), "no source"),
    list(quote(self_attribution(data, "host", "Human", c("a", "b"),
                                attribution = list(seed = 1))), "`attribution`"),
    list(quote(self_attribute(data, weights = "size")), "`weights`"),
    list(quote(self_attribution(data, "host", "Human", c("a", "b"), NULL, 2)), "must be named")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("the printed assessment shows the accuracy and the confusion matrix", {
  check <- self_attribute(separated_isolates(10), holdout = 0.3, seed = 2)
  printed <- capture.output(print(check))
  expect_match(printed[1], "Self-attribution of 9 source isolates (30% of each source held out)",
               fixed = TRUE)
  expect_match(printed, "Assigned to their own source: 100.0% (9 of 9)",
               fixed = TRUE, all = FALSE)
  expect_match(printed, "^Chicken +3 +3 +100.0%$", all = FALSE)
  expect_match(printed, "True source (rows)", fixed = TRUE, all = FALSE)
})

test_that("each fold is the fit and attribution of the data with its isolates relabelled", {
  data <- separated_isolates(6)
  data$host[c(3, 8, 15)] <- data$host[c(8, 15, 3)]
  data$a[c(1, 7, 13)] <- 3L
  for (weights in c("shares", "equal")) {
    check <- self_attribute(data, folds = 2, seed = 6, weights = weights)
    set.seed(6, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
    by_source <- split(seq_len(nrow(data)), factor(data$host, unique(data$host)))
    fold <- tarnwick:::holdout_folds(by_source, 0.2, 2L, nrow(data))
    seeds <- sample.int(.Machine$integer.max, 4L)
    for (f in 1:2) {
      train <- data
      train$host[fold == f] <- "Human"
      fit <- unconverged_ok(do.call(fit_island, c(list(train, source = "host", human = "Human",
                                                       loci = c("a", "b", "c")), quick_fit,
                                                  list(seed = seeds[2 * f - 1]))))
      p <- if (weights == "shares") {
        shares <- unconverged_ok(do.call(attribute_cases, c(list(fit, seed = seeds[2 * f]),
                                                            quick_attribution)))
        as.matrix(case_probabilities(shares)[check$sources])
      } else {
        tarnwick:::likelihood_probabilities(fit)[, check$sources]
      }
      held <- check$cases[check$cases$fold == f, ]
      expect_identical(held$row, which(fold == f))
      expect_identical(unname(as.matrix(held[, check$sources])), unname(p),
                       label = weights)
    }
  }
})

test_that("equal weights assign by the likelihoods normalised over the sources", {
  rows <- list(
    list(log(rbind(c(0.2, 0.6), c(0.3, 0.1))), log(rbind(c(0.1, 0.1), c(0.3, 0.3)))),
    list(log(rbind(c(0.6, 0.2), c(0.2, 0.8))))
  )
  rows <- lapply(rows, lapply, function(m) {
    colnames(m) <- c("Cattle", "Water")
    m
  })
  p <- tarnwick:::likelihood_probabilities(fit_from_rows(rows))
  expected <- (rbind(c(0.25, 0.75), c(0.75, 0.25)) + rbind(c(0.5, 0.5), c(0.5, 0.5)) +
                 rbind(c(0.75, 0.25), c(0.2, 0.8))) / 3
  expect_equal(unname(p), expected)
  expect_equal(colnames(p), c("Cattle", "Water"))
  # Cases of one profile share a likelihood row.
  shared <- fit_from_rows(rows)
  shared$case_profile <- c(2L, 1L, 2L)
  shared$humans <- data.frame(case = 1:3)
  expect_equal(unname(tarnwick:::likelihood_probabilities(shared)),
               expected[c(2, 1, 2), ])
  # Under many scaled-down likelihoods nothing underflows.
  tiny <- list(list(rbind(c(-2000, -2000 + log(3)))))
  expect_equal(unname(tarnwick:::likelihood_probabilities(fit_from_rows(tiny))),
               rbind(c(0.25, 0.75)))
})

test_that("equal weights share the split and the fits of the default weights", {
  data <- separated_isolates(10)
  shares <- self_attribute(data, holdout = 0.3, seed = 3)
  equal <- self_attribute(data, holdout = 0.3, seed = 3, weights = "equal")
  expect_identical(equal$cases[c("row", "fold", "source")],
                   shares$cases[c("row", "fold", "source")])
  expect_equal(equal$accuracy, 1)
  expect_identical(c(shares$weights, equal$weights), c("shares", "equal"))
  expect_match(capture.output(print(equal)), "by likelihood alone", all = FALSE)
  expect_false(any(grepl("likelihood alone", capture.output(print(shares)))))
})

test_that("the confusion matrix plot is returned, not drawn", {
  check <- self_attribute(separated_isolates(10), holdout = 0.3, seed = 2)
  check$confusion[1, ] <- c(1, 2, 0)
  devices <- grDevices::dev.list()
  p <- plot(check)
  expect_identical(grDevices::dev.list(), devices)
  expect_s3_class(p, "ggplot")
  expect_equal(nrow(p$data), 9)
  by_source <- tapply(p$data$share, p$data$source, sum)
  expect_equal(as.vector(by_source), c(1, 1, 1))
  expect_equal(p$data$n[p$data$source == "Cattle"], c(1, 2, 0))
  expect_s3_class(plot(check, counts = FALSE), "ggplot")
  expect_error(plot(check, counts = NA), "`counts`")
})

test_that("a human label that does not occur stops as it stops fit_island()", {
  data <- with_human_case(separated_isolates(10))
  for (human in c("Humna", "human")) {
    fit_error <- condition_of(fit_island(data, source = "host", human = human,
                                         loci = c("a", "b", "c")))
    check_error <- condition_of(self_attribution(data, source = "host", human = human,
                                                 loci = c("a", "b", "c")))
    expect_match(conditionMessage(check_error),
                 paste0("The human label \"", human, "\" \\(`human`\\) does not occur in column \"host\""))
    expect_identical(conditionMessage(check_error), conditionMessage(fit_error))
  }
})

test_that("isolates with missing calls are counted under their own labels, once", {
  data <- with_human_case(separated_isolates(10))
  data$a[c(12, 15, 31)] <- NA
  data$b[c(15, 22)] <- NA
  said <- character()
  check <- withCallingHandlers(
    self_attribute(data, folds = 2, seed = 1, drop_missing = TRUE),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  # Rows 12 and 15 are Chicken, 22 Water; row 31, the human case, is not fitted.
  expect_identical(said, "Dropped 3 isolates with missing calls: Chicken 2, Water 1.\n")
  expect_false(any(c(12, 15, 22) %in% check$cases$row))
  expect_identical(check$cases$row, setdiff(1:30, c(12, 15, 22)))
  # Without dropping, the rows named are those of `data`.
  expect_error(self_attribute(data, folds = 2, seed = 1),
               "Column \"a\" has missing calls in rows 12, 15 \\(and 1 more columns have missing calls\\)")
})
