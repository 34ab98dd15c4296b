# join_profiles(): an isolate list joined to a profile table as typing
# databases export them.

profile_table <- function() {
  data.frame(ST = c(21, 45, 48, 50), aspA = c("2", "4", "2", ""),
             glnA = c(1L, 7L, 4L, NA), clonal_complex = "ST-21 complex")
}

test_that("each isolate gets the profile of its sequence type, or missing calls", {
  cases <- list(
    list(what = "known types, repeated, in the list's order",
         st = c(45, 21, 45), aspA = c("4", "2", "4"), glnA = c(7L, 1L, 7L)),
    list(what = "a type the table lacks",
         st = c(21, 99), aspA = c("2", NA), glnA = c(1L, NA)),
    list(what = "a missing type", st = c(NA, 48), aspA = c(NA, "2"),
         glnA = c(NA, 4L)),
    list(what = "a partly typed profile (a blank and an NA locus)",
         st = c(50, 48), aspA = c(NA, "2"), glnA = c(NA, 4L))
  )
  for (case in cases) {
    isolates <- data.frame(id = seq_along(case$st), ST = case$st)
    joined <- join_profiles(isolates, profile_table())
    expect_identical(joined, data.frame(id = seq_along(case$st), ST = case$st,
                                        aspA = case$aspA, glnA = case$glnA),
                     label = case$what)
  }
})

test_that("the loci are the profile table's columns but its extras, or those given", {
  isolates <- data.frame(type = c(48, 21), host = c("Human", "Cattle"))
  cases <- list(
    list(loci = NULL, columns = c("aspA", "glnA")),
    list(loci = c("glnA", "aspA"), columns = c("glnA", "aspA")),
    list(loci = 3, columns = "glnA"),
    list(loci = c("aspA", "clonal_complex"), columns = c("aspA", "clonal_complex"))
  )
  for (case in cases) {
    joined <- join_profiles(isolates, profile_table(), st = "type",
                            loci = case$loci)
    expect_identical(names(joined), c("type", "host", case$columns),
                     label = paste(case$columns, collapse = ", "))
  }
  lower <- profile_table()
  names(lower)[4] <- "Clonal_Complex"
  expect_identical(names(join_profiles(isolates, lower, st = "type"))[-(1:2)],
                   c("aspA", "glnA"))
})

test_that("joined isolates with missing calls are dropped by the isolate table", {
  isolates <- data.frame(ST = c(21, 45, 99, 50, 48, 21, 45),
                         host = c("Human", "Cattle", "Cattle", "Chicken",
                                  "Chicken", "Cattle", "Chicken"))
  joined <- join_profiles(isolates, profile_table())
  expect_error(island_isolates(joined, "host", "Human", c("aspA", "glnA")),
               "missing calls in rows 3, 4")
  expect_message(table <- island_isolates(joined, "host", "Human",
                                          c("aspA", "glnA"), st = "ST",
                                          drop_missing = TRUE),
                 "Dropped 2 isolates with missing calls: Cattle 1, Chicken 1.",
                 fixed = TRUE)
  expect_identical(table$rows, c(1L, 2L, 5L, 6L, 7L))
})

test_that("lists and tables that cannot be joined stop with a message", {
  isolates <- data.frame(id = 1:2, ST = c(21, 45))
  cases <- list(
    list(call = quote(join_profiles(list(ST = 1), profile_table())),
         message = "`isolates` must be a data frame"),
    list(call = quote(join_profiles(isolates, profile_table()[1])),
         message = "`profiles` must be a data frame with the sequence type"),
    list(call = quote(join_profiles(isolates, profile_table(), st = "type")),
         message = "no column \"type\" to join the profiles on"),
    list(call = quote(join_profiles(isolates, profile_table(), loci = c("ST", "aspA"))),
         message = "`loci` includes \"ST\", the sequence type column"),
    list(call = quote(join_profiles(isolates, profile_table(), loci = "gltA")),
         message = "`loci` names columns that the profile table does not have: \"gltA\""),
    list(call = quote(join_profiles(isolates, profile_table(), loci = 7)),
         message = "`loci` holds column positions that the profile table does not have: 7"),
    list(call = quote(join_profiles(data.frame(ST = 21, aspA = 1), profile_table())),
         message = "Column \"aspA\" is in the isolate list and in the profile table"),
    list(call = quote(join_profiles(isolates, profile_table()[c(1, 1, 2), ])),
         message = "lists sequence type 21 more than once")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE,
                 label = deparse1(case$call))
  }
})
