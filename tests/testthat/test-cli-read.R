# What the command-line tool reads: locus options, isolate files, profile
# tables and the texts of its options.

test_that("locus columns are given by name, position or range", {
  columns <- c("id", "host", "year", "l1", "l2", "l3", "l4")
  cases <- list(
    list("l1,l2", c("l1", "l2")),
    list("4-7", c("l1", "l2", "l3", "l4")),
    list("7-6", c("l4", "l3")),
    list("4, l3 ,7", c("l1", "l3", "l4")),
    list("2", "host")
  )
  for (case in cases) {
    expect_identical(tarnwick:::cli_loci(case[[1]], columns, "the file"), case[[2]])
  }
  expect_error(tarnwick:::cli_loci("0-2", columns, "the file"), "outside the file")
  expect_error(tarnwick:::cli_loci(",", columns, "the file"), "names no column")
})

test_that("isolate files are read as CSV or TSV, compressed or not", {
  data <- fit_fixture_data()
  for (name in c("x.csv", "x.tsv", "x.csv.gz", "x.tsv.gz", "x.txt")) {
    path <- cli_fixture_file(name)
    expect_equal(tarnwick:::cli_read_table(path), data, label = name)
  }
  tab_txt <- cli_fixture_file("y.tsv")
  file.rename(tab_txt, sub("tsv$", "dat", tab_txt))
  expect_equal(tarnwick:::cli_read_table(sub("tsv$", "dat", tab_txt)), data)
  twice <- cli_fixture_file("z.csv", data.frame(a = 1, a = 2, check.names = FALSE))
  expect_error(tarnwick:::cli_read_table(twice), "more than one column named \"a\"")
  empty <- file.path(withr::local_tempdir(), "empty.csv")
  file.create(empty)
  expect_error(tarnwick:::cli_read_table(empty), "is empty")
  header <- cli_fixture_file("h.csv", data[0, ])
  expect_error(tarnwick:::cli_read_table(header), "has a header but no rows")
})

test_that("an isolate list is joined to a profile table by sequence type", {
  profiles <- data.frame(ST = c(7, 3, 5), x = c(1, 2, 3), y = c("a", "b", "c"))
  isolates <- data.frame(id = 1:4, ST = c(3, 7, 3, 5))
  joined <- tarnwick:::cli_join_profiles(isolates, profiles, "ST", c("y", "x"), FALSE)
  expect_identical(joined, data.frame(id = 1:4, ST = c(3, 7, 3, 5),
                                      y = c("b", "a", "b", "c"), x = c(2, 1, 2, 3)))
  isolates$ST[4] <- 9
  expect_error(tarnwick:::cli_join_profiles(isolates, profiles, "ST", "x", FALSE),
               "1 isolates have a sequence type that the profile table lacks \\(ST 9\\)")
  dropped <- tarnwick:::cli_join_profiles(isolates, profiles, "ST", "x", TRUE)
  expect_identical(dropped$x, c(2, 1, 2, NA))
  expect_error(tarnwick:::cli_join_profiles(isolates, profiles, "type", "x", FALSE),
               "no column \"type\"")
  expect_error(tarnwick:::cli_join_profiles(isolates, profiles, "ST", c("x", "ST"), FALSE),
               "the sequence type column")
  expect_error(tarnwick:::cli_join_profiles(data.frame(ST = 3, x = 1), profiles, "ST",
                                            "x", FALSE), "in the isolate list and")
  expect_error(tarnwick:::cli_join_profiles(isolates, profiles[c(1, 1, 2), ], "ST", "x",
                                            FALSE), "sequence type 7 more than once")
})

test_that("priors and groups are read from their option texts", {
  expect_identical(tarnwick:::cli_prior("2"), 2)
  expect_identical(tarnwick:::cli_prior("2, 1,0.5"), c(2, 1, 0.5))
  expect_identical(tarnwick:::cli_prior("Cattle=2,Water=1"), c(Cattle = 2, Water = 1))
  expect_error(tarnwick:::cli_prior("Cattle=2,1"), "not both")
  expect_error(tarnwick:::cli_prior("a"), "--prior must be a number")
  expect_identical(tarnwick:::cli_groups(c("Farm=Cattle, Chicken", "Wild=Water")),
                   list(Farm = c("Cattle", "Chicken"), Wild = "Water"))
  for (bad in c("Farm", "=Cattle", "Farm=")) {
    expect_error(tarnwick:::cli_groups(bad), "--group takes NAME=A,B", label = bad)
  }
})
