# Helpers shared by the package's functions.

test_that("console capture gives capture.output()'s lines and always undoes its sink", {
  capture <- tarnwick:::capture_console
  print_some <- function() {
    cat("a\nb\n\n")
    cat("unfinished")
  }
  expect_identical(capture(print_some()), utils::capture.output(print_some()))
  depth <- sink.number()
  expect_error(capture({
    cat("x\n")
    stop("boom")
  }), "boom")
  expect_identical(sink.number(), depth)
  skip_on_os("windows")
  outcome <- tryCatch(capture({
    cat("x\n")
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }), interrupt = function(i) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_identical(sink.number(), depth)
})
