quick_fit <- list(chains = 2, samples = 20, burnin = 20, thin = 10, target = NULL)
quick_attribution <- list(draws = 2, burnin = 100)

self_attribute <- function(data, ...) {
  unconverged_ok(do.call(self_attribution,
                         c(list(data, source = "host", human = "Human",
                                loci = c("a", "b", "c"), ...),
                           quick_fit, list(attribution = quick_attribution))))
}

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
    list(quote(self_attribute(data, holdout = 1)), "`holdout`"),
    list(quote(self_attribute(data, folds = 1)), "`folds`"),
    list(quote(self_attribute(small, holdout = 0.5)), "\"Cattle\" has 3"),
    list(quote(self_attribute(data[data$host == "Human", ])), "no source"),
    list(quote(self_attribution(data, "host", "Human", c("a", "b"),
                                attribution = list(seed = 1))), "`attribution`")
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
