example_table <- isolate_table(c(5, 1, 2, 1), c(7, 1, 3, 1), c(5, 1, 2, 2), c(9, 2, 2, 0))

test_that("the example table is read into per-group tables", {
  p <- probe()
  lines <- utils::capture.output(m <- p$probe_island(example_table, FALSE))
  expect_identical(lines, c(
    "Maximum ST is 9 total isolates is 3",
    "Number of STs is 3 number of humans is 1 Number of loci is 2 Number of groups is 2"
  ))
  expect_identical(m$ng, 2L)
  expect_identical(m$nloc, 2L)
  expect_identical(m$group_isolates, c(2L, 1L, 3L))
  expect_identical(m$group_st_count, c(2L, 1L, 2L))
  expect_identical(m$group_st_alleles[[1]], matrix(c(1L, 1L, 2L, 3L), 2))
  expect_identical(m$group_st_alleles[[2]], matrix(c(1L, 2L), 1))
  expect_identical(m$st_isolates, list(c(1, 1), 1))
  expect_identical(m$allele_freq[[1]][[2]], c(0, 0, 0.5, 0.5))
  expect_identical(m$allele_freq[[3]][[2]][3], 1 / 3 + 1 / 3)
  expect_equal(m$allele_freq[[3]][[2]][3], 2 / 3)
  expect_identical(m$human_alleles, matrix(c(2L, 2L), 1))
})

test_that("edge cases of the table keep their meaning", {
  p <- probe()
  # Every row a human: no group, only the pooled frequencies, all zero.
  m <- quietly(p$probe_island(isolate_table(c(1, 1, 0), c(2, 3, 0)), TRUE))
  expect_identical(m$ng, 0L)
  expect_identical(m$group_isolates, 0L)
  expect_identical(m$group_st_count, 0L)
  expect_identical(m$allele_freq, list(list(c(0, 0, 0, 0))))
  expect_identical(dim(m$human_alleles), c(2L, 1L))
  expect_identical(m$st_allele_unique, list())
  expect_identical(m$human_st_match, list(list(), list()))
  expect_true(all(m$human_novel))

  # Group ids 1 and 3: group index 1 exists and is empty.
  m <- quietly(p$probe_island(isolate_table(c(1, 1, 1), c(2, 2, 3), c(2, 2, 3)), TRUE))
  expect_identical(m$ng, 3L)
  expect_identical(m$group_isolates, c(1L, 0L, 2L, 3L))
  expect_identical(m$group_st_count, c(1L, 0L, 1L, 2L))
  expect_identical(dim(m$group_st_alleles[[2]]), c(0L, 1L))
  expect_identical(m$st_isolates[[2]], numeric(0))

  # An ST in two groups has a row in each, in the order of first appearance,
  # and counts once over all sources.
  m <- quietly(p$probe_island(isolate_table(c(4, 1, 1, 2), c(3, 2, 2, 1), c(4, 1, 1, 1)), TRUE))
  expect_identical(m$group_st_alleles[[1]], matrix(c(1L, 2L, 1L, 2L), 2))
  expect_identical(m$group_st_count, c(2L, 1L, 2L))
  expect_true(all(m$st_st_match[[1]][[1]][[2]][1, ]))

  # A repeated ST with other alleles: groups keep the first profile, humans
  # their own, and the largest allele id covers every row.
  m <- quietly(p$probe_island(isolate_table(c(1, 1, 1), c(1, 5, 1), c(1, 7, 0)), FALSE))
  expect_identical(m$group_st_alleles[[1]], matrix(1L, 1, 1))
  expect_identical(m$st_isolates[[1]], 2)
  expect_identical(m$human_alleles, matrix(7L, 1, 1))
  expect_length(m$allele_freq[[1]][[1]], 8L)
  expect_identical(m$allele_freq[[1]][[1]][2], 1)

  # A negative group id: neither source nor human, but it counts for the
  # largest ST, the largest allele id and the distinct STs.
  lines <- utils::capture.output(
    m <- p$probe_island(isolate_table(c(1, 1, 1), c(1, 1, 1), c(8, 6, -1), c(2, 1, 0)), FALSE))
  expect_identical(lines[[1]], "Maximum ST is 8 total isolates is 2")
  expect_match(lines[[2]], "^Number of STs is 3 number of humans is 1 ")
  expect_identical(m$group_isolates, c(2L, 2L))
  expect_length(m$allele_freq[[1]][[1]], 7L)
})

test_that("precalculated flags and match tables follow the alleles", {
  p <- probe()
  table <- isolate_table(
    c(1, 1, 1, 1), c(1, 1, 1, 1), c(2, 2, 1, 1), c(3, 3, 2, 2), c(4, 2, 2, 2),
    c(10, 1, 9, 0), c(11, 3, 3, 0), c(12, 2, 1, 0)
  )
  m <- quietly(p$probe_island(table, TRUE))
  # Locus 2 allele 9 and 3 are carried by humans only (9 is also above
  # every source allele).
  expect_identical(m$human_novel, matrix(c(FALSE, FALSE, FALSE, TRUE, TRUE, FALSE), 3))
  # Allele 3 at locus 1 is carried by one source isolate, allele 2 by two
  # isolates of different groups, allele 1 by one ST with two isolates.
  expect_identical(m$st_allele_unique[[1]], matrix(c(FALSE, FALSE, FALSE, FALSE), 2))
  expect_identical(m$st_allele_unique[[2]], matrix(c(TRUE, FALSE, FALSE, FALSE), 2))
  expect_identical(m$human_st_match[[3]][[1]], matrix(c(FALSE, TRUE, TRUE, TRUE), 2))
  expect_identical(m$human_st_match[[1]][[2]], matrix(FALSE, 2, 2))
  expect_identical(m$st_st_match[[2]][[2]][[1]], matrix(c(FALSE, TRUE, FALSE, FALSE), 2))
  for (g in 1:2) for (i in 1:2) expect_true(all(m$st_st_match[[g]][[i]][[g]][i, ]))
  # No humans: the flags are 0 x L and the human table empty.
  m <- quietly(p$probe_island(table[1:5, ], TRUE))
  expect_identical(dim(m$human_novel), c(0L, 2L))
  expect_identical(m$human_st_match, list())
})

test_that("malformed tables fail with the conditions of the table reader", {
  cases <- list(
    list(table = matrix(integer(0), 3, 0), class = "Rcpp::index_out_of_bounds",
         message = "Column index is out of bounds: [index=0; column extent=0]."),
    list(table = matrix(1L, 2, 1), class = "std::range_error",
         message = "upper value must be greater than lower value"),
    list(table = matrix(1L, 2, 2), class = "std::range_error",
         message = "upper value must be greater than lower value"),
    list(table = matrix(integer(0), 0, 4), class = "std::range_error",
         message = "upper value must be greater than lower value")
  )
  for (case in cases) {
    output <- utils::capture.output(err <- condition_of(call_island(case$table)))
    expect_identical(output, character(0))
    expect_identical(class(err), c(case$class, "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err), case$message)
  }
})

test_that("tables outside the model are refused before anything is sized", {
  big <- .Machine$integer.max
  cases <- list(
    list(table = isolate_table(c(1, 1, 1), c(2, NA, 1)), message = "isolate table: NA in column 2, row 2"),
    list(table = isolate_table(c(1, 1, 1), c(-4, 1, 1)), message = "isolate table: negative ST id -4 in column 1, row 2"),
    list(table = isolate_table(c(1, 1, 1, 1), c(1, 1, -3, 1)), message = "isolate table: negative allele id -3 in column 3, row 2"),
    list(table = isolate_table(c(1, 1, -1), c(1, 1, -2)), message = "isolate table: every group id in column 3 is negative"),
    list(table = isolate_table(c(1, 1, 1), c(big, 1, 1)), message = "isolate table: ST id 2147483647 in column 1, row 2 is too large"),
    list(table = isolate_table(c(1, big, 1), c(1, 1, 1)), message = "isolate table: allele id 2147483647 in column 2, row 1 is too large"),
    list(table = isolate_table(c(1, 1, big), c(1, 1, 1)), message = "isolate table: group id 2147483647 in column 3, row 1 is too large"),
    list(table = isolate_table(c(1, 1, 1), c(big - 1, 1, 1)), message = "isolate table: the table indexed by ST id would need"),
    list(table = isolate_table(c(1, 1, 1), c(2, big - 1, 1)), message = "isolate table: the allele frequency tables indexed by allele id would need"),
    list(table = isolate_table(c(1, 1, 1), c(2, 1, 1e6)), message = "isolate table: the migration matrices between source groups would need")
  )
  for (case in cases) {
    output <- utils::capture.output(err <- condition_of(call_island(case$table)))
    expect_identical(output, character(0))
    expect_s3_class(err, "error")
    expect_true(startsWith(conditionMessage(err), case$message),
                label = conditionMessage(err))
  }
})
