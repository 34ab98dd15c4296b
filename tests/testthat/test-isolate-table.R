# Each case: a data frame and the arguments for island_isolates(), with the
# integer table (st, loci..., group) and the source order it must produce.
isolate_cases <- list(
  list(
    name = "labels in order of first appearance, types from profiles",
    data = data.frame(host = c("Human", "Water", "Cattle", "Water", "Cattle",
                               "Human"),
                      a = c(4, 4, 9, 4, 9, 7),
                      b = c(1, 2, 2, 2, 2, 1)),
    args = list(source = "host", human = "Human", loci = c("a", "b")),
    table = rbind(c(0, 0, 0, 0),
                  c(1, 0, 1, 1),
                  c(2, 1, 1, 2),
                  c(1, 0, 1, 1),
                  c(2, 1, 1, 2),
                  c(3, 2, 0, 0)),
    sources = c("Water", "Cattle")
  ),
  list(
    name = "labels in factor level order, unused levels left out",
    data = data.frame(host = factor(c("Water", "Human", "Cattle", "Water",
                                      "Cattle"),
                                    levels = c("Cattle", "Human", "Sheep",
                                               "Water")),
                      a = c(1, 1, 2, 1, 2)),
    args = list(source = "host", human = "Human", loci = "a"),
    table = rbind(c(0, 0, 2),
                  c(0, 0, 0),
                  c(1, 1, 1),
                  c(0, 0, 2),
                  c(1, 1, 1)),
    sources = c("Cattle", "Water")
  ),
  list(
    name = "string alleles and loci given by position",
    data = data.frame(host = c("H", "A", "B", "A", "B"),
                      x = c("t", "g", "g", "t", "c"),
                      y = c("aa", "aa", "bb", "bb", "aa")),
    args = list(source = "host", human = "H", loci = 2:3),
    table = rbind(c(0, 0, 0, 0),
                  c(1, 1, 0, 1),
                  c(2, 1, 1, 2),
                  c(3, 0, 1, 1),
                  c(4, 2, 0, 2)),
    sources = c("A", "B")
  ),
  list(
    name = "ST column and ids up to 2^31 - 1 renumbered densely",
    data = data.frame(st = c(2147483647, 12, 2147483647, 5e9, 12),
                      host = c("Human", "P", "Q", "P", "Q"),
                      a = c(2147483647L, 3L, 2147483647L, 3L, 3L),
                      b = c(1e12, 1e12, 1e12, 0, 1e12)),
    args = list(source = "host", human = "Human", loci = c("a", "b"),
                st = "st"),
    table = rbind(c(0, 0, 0, 0),
                  c(1, 1, 0, 1),
                  c(0, 0, 0, 2),
                  c(2, 1, 1, 1),
                  c(1, 1, 0, 2)),
    sources = c("P", "Q")
  ),
  list(
    name = "missing calls dropped, with the user's own code",
    data = data.frame(host = c("Human", "A", "A", "B", "B", "A", "Human",
                               "B"),
                      a = c(1, NA, 1, 2, 2, 2, -9, 2),
                      b = c("x", "x", "y", "?", "y", "y", "x", "x")),
    args = list(source = "host", human = "Human", loci = c("a", "b"),
                missing = c("?", -9), drop_missing = TRUE),
    table = rbind(c(0, 0, 0, 0),
                  c(1, 0, 1, 1),
                  c(2, 1, 1, 2),
                  c(2, 1, 1, 1),
                  c(3, 1, 0, 2)),
    sources = c("A", "B"),
    rows = c(1L, 3L, 5L, 6L, 8L)
  )
)

test_that("data frames become the expected isolate tables", {
  for (case in isolate_cases) {
    x <- suppressMessages(do.call(island_isolates,
                                  c(list(case$data), case$args)))
    expected <- case$table
    storage.mode(expected) <- "integer"
    loci <- x$loci
    dimnames(expected) <- list(NULL, c("st", loci, "group"))
    expect_identical(x$table, expected, label = case$name)
    expect_identical(x$sources, case$sources, label = case$name)
    rows <- if (is.null(case$rows)) seq_len(nrow(case$data)) else case$rows
    expect_identical(x$rows, rows, label = case$name)
    # The human cases are the human rows of the data, in table order.
    human_rows <- rows[x$table[, "group"] == 0L]
    expect_identical(x$humans, case$data[human_rows, , drop = FALSE],
                     label = case$name)
    # The maps lead back from every dense id to the original call.
    for (locus in loci) {
      original <- case$data[[locus]][rows]
      expect_equal(x$maps$alleles[[locus]][x$table[, locus] + 1L], original,
                   label = paste(case$name, locus))
    }
    counts <- tabulate(x$table[, "group"] + 1L)
    expect_identical(unname(x$counts), counts, label = case$name)
    expect_identical(names(x$counts), c(case$args$human, case$sources),
                     label = case$name)
  }
})

test_that("the ST map leads back to the original sequence types", {
  case <- isolate_cases[[4]]
  x <- do.call(island_isolates, c(list(case$data), case$args))
  expect_identical(x$maps$st[x$table[, "st"] + 1L], case$data$st)
})

test_that("dropping isolates reports how many left each group", {
  case <- isolate_cases[[5]]
  expect_message(do.call(island_isolates, c(list(case$data), case$args)),
                 "Dropped 3 isolates with missing calls: Human 1, A 1, B 1.",
                 fixed = TRUE)
})

test_that("an ST with several allele profiles is reported", {
  data <- data.frame(st = c(1, 1, 2, 2, 1),
                     host = c("H", "A", "A", "B", "B"),
                     a = c(1, 2, 1, 1, 2))
  expect_warning(x <- island_isolates(data, "host", "H", "a", st = "st"),
                 "1 sequence types carry more than one allele profile \\(st 1\\)")
  expect_identical(x$table[, "st"], c(0L, 0L, 1L, 1L, 0L))
})

test_that("bad input stops with a message naming the argument or column", {
  good <- data.frame(host = c("H", "A", "A", "B", "B"),
                     a = c(1, 1, 2, 2, 1), b = c(1, 2, 2, 1, 1),
                     st = c(1, 2, 3, 4, 5))
  with_col <- function(column, value) {
    good[[column]] <- value
    good
  }
  cases <- list(
    list(quote(island_isolates(as.list(good), "host", "H", "a")),
         "`data` must be a data frame"),
    list(quote(island_isolates(good[0, ], "host", "H", "a")),
         "`data` has no rows"),
    list(quote(island_isolates(good, "origin", "H", "a")),
         "`source` names column \"origin\", which `data` does not have"),
    list(quote(island_isolates(good, "host", "H", c("a", "z"))),
         "`loci` names columns that `data` does not have: \"z\""),
    list(quote(island_isolates(good, "host", "H", 7)),
         "`loci` holds column positions that `data` does not have: 7"),
    list(quote(island_isolates(good, "host", "H", "a", st = "type")),
         "`st` names column \"type\""),
    list(quote(island_isolates(good, "host", "H", c("a", "host"))),
         "Column \"host\" is named more than once"),
    list(quote(island_isolates(good, "host", "Human", "a")),
         "The human label \"Human\" \\(`human`\\) does not occur in column \"host\""),
    list(quote(island_isolates(good, "host", c("H", "A"), "a")),
         "`human` must be a single label"),
    list(quote(island_isolates(with_col("host", c("H", "A", "A", "A", "H")),
                               "host", "H", "a")),
         "needs at least two sources besides the human label \"H\"; it has \"A\""),
    list(quote(island_isolates(with_col("host", c("H", "A", "A", "B", "C")),
                               "host", "H", "a")),
         "at least two isolates; \"B\", \"C\" in column \"host\" has fewer"),
    list(quote(island_isolates(with_col("host", c("H", NA, "A", "B", "B")),
                               "host", "H", "a")),
         "Column \"host\" \\(`source`\\) has no label in rows 2"),
    list(quote(island_isolates(with_col("b", c(1, "?", 2, "", 1)),
                               "host", "H", c("a", "b"))),
         "Column \"b\" has missing calls in rows 2, 4\\. Use `drop_missing = TRUE`"),
    list(quote(island_isolates(with_col("st", c(1, 2, NA, 4, 5)),
                               "host", "H", "a", st = "st")),
         "Column \"st\" has missing calls in rows 3"),
    list(quote(island_isolates(with_col("a", c(NA, 1, 2, 2, 1)), "host", "H",
                               "a", drop_missing = TRUE)),
         "No human case is left"),
    list(quote(island_isolates(with_col("a", c(1, NA, 2, 2, 1)), "host", "H",
                               "a", drop_missing = TRUE)),
         "\"A\" in column \"host\" has fewer"),
    list(quote(island_isolates(good, "host", "H", "a", drop_missing = NA)),
         "`drop_missing` must be TRUE or FALSE"),
    list(quote(island_isolates(with_col("host", c("H", "A", "A", "H ", "H ")),
                               "host", "H", "a")),
         "labels that differ only in spaces around them: \"H\", \"H \""),
    list(quote(island_isolates(with_col("host", c("H", "A", " A", "B", "B")),
                               "host", "H", "a")),
         "differ only in spaces around them: \"A\", \" A\""),
    list(quote(island_isolates(stats::setNames(good, c("host", "a", "a", "st")),
                               "host", "H", "a")),
         "`data` has more than one column named \"a\""),
    list(quote(island_isolates(stats::setNames(good, c("host", "host", "a", "st")),
                               "host", "H", "a")),
         "`data` has more than one column named \"host\""),
    list(quote(island_isolates(with_col("host", c(0, 1, 1, NaN, 2)), "host", "0", "a")),
         "Column \"host\" \\(`source`\\) has no label in rows 4"),
    list(quote(island_isolates(stats::setNames(good, c("host", "a", "", "st")),
                               "host", "H", 2:3)),
         "`loci` takes columns without a name: positions 3 of `data`; give every locus column a name"),
    list(quote(island_isolates(stats::setNames(good, c("host", "a", "", "st")),
                               "host", "H", c("a", ""))),
         "`loci` holds an empty column name")
  )
  for (case in cases) {
    expect_error(suppressMessages(eval(case[[1]])), case[[2]],
                 label = deparse(case[[1]]))
  }
})

test_that("labels that differ only in case are kept apart, with a warning", {
  data <- data.frame(host = c("H", "A", "A", "a", "a"), x = c(1, 1, 2, 2, 1))
  expect_warning(x <- island_isolates(data, "host", "H", "x"),
                 "differ only in case: \"A\", \"a\"")
  expect_identical(x$sources, c("A", "a"))
})

test_that("the example data reads into a table of all its isolates", {
  cgf <- read.csv(tarnwick_example("alberta_cgf40"))
  loci <- grep("^cj", names(cgf), value = TRUE)
  x <- suppressMessages(island_isolates(cgf, "source", "Human", loci,
                                        drop_missing = TRUE))
  expect_identical(x$sources, c("Chicken", "Cattle", "Water"))
  expect_identical(nrow(x$table) + 81L, nrow(cgf))
  expect_true(all(x$table[, loci] %in% 0:1))
  expect_error(tarnwick_example("nope"), "`name` must be one of \"alberta_cgf40\"")
})
