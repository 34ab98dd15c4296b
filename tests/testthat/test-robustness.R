# No input, however wrong, may crash, hang or corrupt the R session: every
# call returns, or ends in an R error or warning whose message says what is
# wrong, and later calls give the same results as before.

robust_table <- isolate_table(
  c(1, 1, 1, 1), c(1, 1, 1, 1), c(2, 1, 2, 1), c(2, 1, 2, 2),
  c(3, 2, 2, 2), c(3, 2, 2, 2), c(4, 3, 1, 2), c(1, 1, 1, 0), c(5, 4, 2, 0)
)

# A small run and a mixture log-likelihood with a fixed seed; a session that
# an earlier call corrupted gives something else.
robust_reference <- function() {
  set.seed(21)
  run <- quietly(call_island(robust_table, samples = 3L))
  list(run = run, log_lik = call_log_lik(cbind(c(1, 2), c(2, 1)),
                                         list(c(0, -1), diag(0.5, 2)), 0.3))
}

# What a call ends in: "value" or "error", with the messages of its error
# and warnings.
robust_outcome <- function(expr) {
  warnings <- character()
  result <- tryCatch(
    withCallingHandlers({
      utils::capture.output(expr)
      list(kind = "value", message = character())
    }, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) list(kind = "error", message = conditionMessage(e)))
  result$warnings <- warnings
  result
}

informative <- function(text) {
  length(text) == 1L && !is.na(text) && nzchar(trimws(text)) &&
    !grepl("unknown reason", text, fixed = TRUE)
}

# Runs R code in a fresh R process limited to `seconds` (killed after) and
# `memory_mb` of address space, so that a fault can fail a test without
# taking the test session down. Returns the exit status and the output.
robust_child <- function(code, seconds = 60, memory_mb = 4096) {
  testthat::skip_on_os("windows")
  testthat::skip_if(Sys.which("timeout") == "", "no timeout command")
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", deparse1(.libPaths())),
               "suppressPackageStartupMessages(library(tarnwick))", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # AddressSanitizer reserves terabytes of address space for itself; under
  # it the allocator's own limit stands in for ulimit.
  limit <- if (grepl("asan", Sys.getenv("LD_PRELOAD"))) "" else
    sprintf("ulimit -v %d; ", as.integer(memory_mb * 1024))
  command <- sprintf("%sexec timeout -s KILL %d %s --vanilla %s 2>&1", limit,
                     as.integer(seconds), shQuote(rscript), shQuote(script))
  output <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE))
  list(status = attr(output, "status") %||% 0L, output = output)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

# The message a call ends in, run in a child process after `table` (code
# that makes it): the lines the child printed that start "message", and
# all of its output for a failure's label.
child_message <- function(table, call, memory_mb) {
  result <- robust_child(c(
    table,
    "message <- tryCatch({",
    paste0("  utils::capture.output(", call, ")"),
    "  'returned'",
    "}, error = function(e) conditionMessage(e))",
    "cat('message', message, '\\n')"
  ), seconds = 30, memory_mb = memory_mb)
  list(line = grep("^message", result$output, value = TRUE),
       output = paste(result$output, collapse = "\n"))
}

test_that("wrong inputs to the run routine end in an R error with a message", {
  expected <- robust_reference()
  huge <- .Machine$integer.max
  with_entry <- function(row, col, value) {
    t <- robust_table
    t[row, col] <- value
    t
  }
  cases <- list(
    list(isolates = with_entry(2, 2, NA)),
    list(isolates = with_entry(3, 1, -4L)),
    list(isolates = with_entry(3, 3, -1L)),
    list(isolates = with_entry(1, 1, huge)),
    list(isolates = with_entry(1, 2, huge - 1L)),
    list(isolates = with_entry(1, 4, huge)),
    list(isolates = with_entry(1, 4, 5e8)),
    list(isolates = with_entry(1, 2, NaN)),
    list(isolates = with_entry(1, 2, 1e10)),
    list(isolates = with_entry(1, 2, -Inf)),
    list(isolates = robust_table[, 4, drop = FALSE] * -1L),
    list(isolates = robust_table[0, ]),
    list(isolates = robust_table[, 1:2]),
    list(isolates = matrix(list(1L), 3, 4)),
    list(isolates = array(robust_table, c(dim(robust_table), 1))),
    list(isolates = as.data.frame(robust_table)),
    list(isolates = quote(robust_table)),
    list(migration_prior = numeric(0)),
    list(migration_prior = NA_real_),
    list(mutation_prior = list(1, 1)),
    list(recombination_prior = c(1, NaN)),
    list(mutation_design = matrix(1, 3, 1)),
    list(mutation_design = matrix(1, 2, 0)),
    list(recombination_design = matrix("1", 2, 2)),
    list(recombination_design = 1:2),
    list(samples = 2^31),
    list(samples = -1L),
    list(samples = integer(0)),
    list(burnin = NA),
    list(thin = "2"),
    list(thin = list(2L)),
    list(samples = 1e9L, burnin = 1e9L, thin = 2L),
    list(samples = huge, thin = 1L)
  )
  for (case in cases) {
    args <- list(isolates = robust_table)
    args[names(case)] <- case
    for (warn in c(0, 2)) {
      old <- options(warn = warn)
      result <- robust_outcome(do.call(call_island, args, quote = TRUE))
      options(old)
      label <- paste(deparse1(case, nlines = 1L), "warn", warn)
      expect_identical(result$kind, "error", label = label)
      expect_true(informative(result$message), label = label)
      expect_true(all(vapply(result$warnings, informative, logical(1))), label = label)
    }
  }
  expect_identical(robust_reference(), expected)
})

test_that("wrong inputs to the mixture log-likelihood end in an R error or warning with a message", {
  expected <- robust_reference()
  humans <- cbind(c(1, 2), c(1, 1))
  lik <- list(c(0, 0), diag(0.5, 2))
  cases <- list(
    list(humans = cbind(c(0, 1), 1)),
    list(humans = cbind(c(3, 1), 1)),
    list(humans = cbind(c(NA, 1), 1)),
    list(humans = cbind(c(Inf, 1), 1)),
    list(humans = cbind(c(2^62, 1), 1)),
    list(humans = cbind(c(1, 2))),
    list(humans = c(1, 1)),
    list(humans = matrix("1", 2, 2)),
    list(lik = list()),
    list(lik = list(c(0, 0))),
    list(lik = list(c(0, 0), c(0.5, 0.5))),
    list(lik = list(c(0, 0), diag(0.5, 2)[, 1, drop = FALSE])),
    list(lik = list(0, diag(0.5, 2))),
    list(lik = list("a", diag(0.5, 2))),
    list(lik = quote(lik)),
    list(lik = new.env()),
    list(log_odds = c(0, 0, 0)),
    list(log_odds = list(0)),
    list(log_odds = "0")
  )
  for (case in cases) {
    args <- list(humans = humans, lik = lik, log_odds = 0)
    args[names(case)] <- case
    for (warn in c(0, 2)) {
      old <- options(warn = warn)
      result <- robust_outcome(do.call(call_log_lik, args, quote = TRUE))
      options(old)
      label <- paste(deparse1(case, nlines = 1L), "warn", warn)
      messages <- c(result$message, result$warnings)
      expect_true(length(messages) > 0, label = label)
      expect_true(all(vapply(messages, informative, logical(1))), label = label)
    }
  }
  expect_identical(robust_reference(), expected)
})

# Isolates with ids up to 2^31 - 1 in every typed column, and few distinct
# profiles so that a fit stays quick.
large_id_data <- function(n = 50000) {
  set.seed(5)
  ids <- c(0L, 1L, 123456789L, .Machine$integer.max - 1L, .Machine$integer.max)
  data <- data.frame(host = sample(c("Human", "Cattle", "Chicken", "Water"), n, TRUE),
                     a = sample(ids, n, TRUE), b = sample(ids[1:3], n, TRUE),
                     c = sample(ids[3:5], n, TRUE))
  profile <- paste(data$a, data$b, data$c)
  data$st <- .Machine$integer.max - match(profile, unique(profile)) + 1L
  data
}

test_that("50,000 isolates with ids up to 2^31 - 1 fit through the R interface", {
  data <- large_id_data()
  isolates <- island_isolates(data, source = "host", human = "Human",
                              loci = c("a", "b", "c"), st = "st")
  table <- isolates$table
  expect_identical(dim(table), c(50000L, 5L))
  # ids are renumbered densely, and the maps lead back to the data
  expect_lt(max(table[, -ncol(table)]), 50)
  expect_identical(isolates$maps$alleles$a[table[, "a"] + 1L], data$a)
  fit <- unconverged_ok(fit_island(isolates, chains = 1, samples = 2, burnin = 1,
                                   thin = 2, seed = 1, target = NULL))
  expect_identical(dim(fit$chains[[1]]$hum_lik[fit$case_profile, , 1]),
                   c(sum(data$host == "Human"), 3L))
  expect_true(all(is.finite(fit$chains[[1]]$evolution)))
})

test_that("the run routine refuses ids up to 2^31 - 1 without asking for the memory", {
  data <- large_id_data()
  raw <- cbind(data$st, data$a, data$b, data$c,
               match(data$host, c("Human", "Cattle", "Chicken", "Water")) - 1L)
  storage.mode(raw) <- "integer"
  below <- raw
  below[below == .Machine$integer.max] <- .Machine$integer.max - 1L
  for (table in list(raw, below)) {
    result <- robust_outcome(call_island(table, mutation_design = diag(3),
                                         recombination_design = diag(3)))
    expect_identical(result$kind, "error")
    expect_match(result$message, "too large|GB")
  }
})

# Fault F1 (fuzz seed 3, case 47; fixed): the allele pool table was built
# without looking for an interrupt, in time proportional to
# (groups)^2 x loci x alleles, so a run with a couple of thousand source
# groups of one isolate each ignored interrupts and time limits for minutes.
test_that("a run with thousands of source groups stops on an interrupt", {
  result <- robust_child(c(
    "n <- 1500L",
    "table <- cbind(seq_len(n) - 1L, seq_len(n) - 1L, seq_len(n))",
    "system(sprintf('(sleep 1; kill -INT %d)', Sys.getpid()), wait = FALSE)",
    "started <- proc.time()[['elapsed']]",
    "outcome <- tryCatch({",
    "  utils::capture.output(tarnwick:::native_island(table, 1, c(1, 1), c(1, 1),",
    "    matrix(1, n, 1), matrix(1, n, 1), 1L, 0L, 2L))",
    "  'finished'",
    "}, interrupt = function(i) 'interrupted')",
    "cat('outcome', outcome, proc.time()[['elapsed']] - started, '\\n')"
  ), seconds = 15)
  line <- grep("^outcome", result$output, value = TRUE)
  if (length(line) != 1) {
    fail(paste0("the run did not stop within 15 s (exit status ", result$status, ")"))
  } else {
    fields <- strsplit(line, " ")[[1]]
    expect_true(fields[[2]] %in% c("interrupted", "finished"))
    expect_lt(as.numeric(fields[[3]]), 6)
  }
})

# Fault F2 (fixed): the parameter trace was allocated in full, (samples + 1)
# rows, before the first iteration, with no bound of its own; `samples` near
# 2^31 (with thin = 0, or up to 10^9 from fit_island() with thin = 2) asked R
# for over 100 GB, which brings down a machine that overcommits memory. The
# routine must refuse such a `samples` itself, naming it.
test_that("a trace too large for memory is refused before it is allocated", {
  result <- child_message(
    "table <- matrix(c(1L, 1L, 1L, 1L, 2L, 1L, 2L, 1L, 3L, 2L, 2L, 2L, 4L, 3L, 1L, 2L), ncol = 4, byrow = TRUE)",
    paste("tarnwick:::native_island(table, 1, c(1, 1), c(1, 1), diag(2), diag(2),",
          ".Machine$integer.max - 1L, 0L, 0L)"),
    memory_mb = 2048)
  expect_length(result$line, 1)
  expect_match(paste(result$line, collapse = ""), "samples", label = result$output)
})

# A table that the size checks allow can still be more than the system
# gives (here a limit on address space, as in the fuzz runs): the run must
# name the table and its size, not end in a bare std::bad_alloc. A wrong
# prior is refused before any of it is asked for.
test_that("memory the system refuses ends in the size of the table that needed it", {
  testthat::skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "no address-space limit under ASan")
  cases <- list(
    list(prior = "1", message = "not enough memory: isolate table: the allele frequency tables .* would need 3.2 GB"),
    list(prior = "numeric(0)", message = "migration_prior must hold a Gamma shape")
  )
  for (case in cases) {
    result <- child_message(
      "table <- matrix(c(1L, 1L, 1L, 2L, 100000000L, 1L, 3L, 2L, 0L), ncol = 3, byrow = TRUE)",
      sprintf(paste("tarnwick:::native_island(table, %s, c(1, 1), c(1, 1), diag(1), diag(1),",
                    "1L, 0L, 1L)"), case$prior),
      memory_mb = 1500)
    expect_length(result$line, 1)
    expect_match(paste(result$line, collapse = ""), case$message, label = result$output)
  }
})

# Fault F3 (fuzz seed 1, cases 373, 508, ...; fixed): a table without
# source isolates (every group id 0, so no source group) crashed R with a
# segmentation fault as soon as the sampler made a proposal (burnin >= 1 or
# thin >= 2): the migration move swapped row i of an allele pool that has no
# rows. Run in a child process, as it took R down.
test_that("a table without source isolates does not crash R", {
  result <- robust_child(c(
    "table <- matrix(c(1L, 1L, 0L, 2L, 2L, 0L), ncol = 3, byrow = TRUE)",
    "for (counts in list(c(0L, 1L, 1L), c(1L, 0L, 2L), c(0L, 1L, 2L))) {",
    "  outcome <- tryCatch({",
    "    utils::capture.output(tarnwick:::native_island(table, 1, c(1, 1), c(1, 1),",
    "      matrix(0, 0, 1), matrix(0, 0, 1), counts[1], counts[2], counts[3]))",
    "    'returned'",
    "  }, error = function(e) paste('error:', conditionMessage(e)))",
    "  cat('outcome', outcome, '\\n')",
    "}"
  ), seconds = 30)
  expect_identical(result$status, 0L, label = paste(result$output, collapse = "\n"))
  outcomes <- grep("^outcome", result$output, value = TRUE)
  expect_length(outcomes, 3)
  expect_false(any(grepl("^outcome error: *$", outcomes)))
})

# Fault F4 (fuzz seed 1, case 1049; fixed): the recorded human likelihood
# matrices were put into the result list with a search of all names
# recorded so far for each new one, so the last step of a run took time
# quadratic in `samples`, deaf to interrupts: with thin = 1 and 10^6
# samples, hours; through fit_island(), samples = 10^5 stalled each chain
# for tens of seconds at its end.
test_that("a run with many recorded draws ends, or stops on an interrupt, within seconds", {
  result <- robust_child(c(
    "table <- matrix(c(1L, 1L, 1L, 2L, 2L, 1L, 3L, 1L, 0L), ncol = 3, byrow = TRUE)",
    "system(sprintf('(sleep 2; kill -INT %d)', Sys.getpid()), wait = FALSE)",
    "started <- proc.time()[['elapsed']]",
    "outcome <- tryCatch({",
    "  utils::capture.output(tarnwick:::native_island(table, 1, c(1, 1), c(1, 1),",
    "    diag(1), diag(1), 200000L, 0L, 1L))",
    "  'finished'",
    "}, interrupt = function(i) 'interrupted')",
    "cat('outcome', outcome, proc.time()[['elapsed']] - started, '\\n')",
    "Sys.sleep(2)"
  ), seconds = 15)
  line <- grep("^outcome", result$output, value = TRUE)
  if (length(line) != 1) {
    fail(paste0("the run did not stop within 15 s (exit status ", result$status, ")"))
  } else {
    expect_lt(as.numeric(strsplit(line, " ")[[1]][[3]]), 8)
  }
})

# Fault F5 (fuzz seed 4, case 5678): when the likelihood's worker threads
# cannot all be started (here: 256 threads asked for, in an address space of
# 1 GB; elsewhere a container's limit on processes does the same), R aborts
# with "terminate called without an active exception": the pool's
# constructor throws with threads already running, which std::thread does
# not allow. The run must go on with fewer threads, or end in an R error.
# Fails until fixed.
test_that("worker threads that cannot be started do not abort R", {
  result <- robust_child(c(
    "table <- matrix(c(1L, 1L, 1L, 1L, 2L, 1L, 2L, 1L, 3L, 2L, 2L, 2L, 4L, 3L, 1L, 2L, 5L, 4L, 2L, 0L), ncol = 4, byrow = TRUE)",
    "outcome <- tryCatch({",
    "  utils::capture.output(tarnwick:::native_chain(table, 1, c(1, 1), c(1, 1), diag(2), diag(2),",
    "    3L, 1L, 2L, NULL, 256L, 'fast'))",
    "  'returned'",
    "}, error = function(e) paste('error:', conditionMessage(e)))",
    "cat('outcome', outcome, '\\n')"
  ), seconds = 30, memory_mb = 1000)
  expect_identical(result$status, 0L, label = paste(result$output, collapse = "\n"))
  expect_length(grep("^outcome (returned|error: .+)", result$output), 1)
})

# Fault F6 (fuzz seed 1, case 961): in a session that has drawn no random
# number yet, fit_island() with a seed leaves R's generator switched to
# "L'Ecuyer-CMRG" (the kind of the chains' parallel streams), so the user's
# own set.seed() calls give other numbers afterwards. It must leave the
# generator kind as it found it. Run in a fresh R process, the only place
# without a random number state; fails until fixed.
test_that("fitting leaves the generator kind of a fresh session as it was", {
  result <- robust_child(c(
    "data <- data.frame(host = rep(c('Human', 'Cattle', 'Chicken'), each = 4),",
    "                   a = c(1, 2, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2), b = rep(1:2, 6))",
    "before <- RNGkind()",
    "fit <- fit_island(data, source = 'host', human = 'Human', loci = c('a', 'b'), chains = 1,",
    "                  samples = 2, burnin = 1, thin = 2, seed = 3)",
    "cat('kind', identical(RNGkind(), before), RNGkind()[1], '\\n')"
  ), seconds = 60)
  expect_length(grep("^kind TRUE", result$output), 1)
  expect_true(any(grepl("^kind", result$output)), label = paste(result$output, collapse = "\n"))
})

# Fault F7 (sanitizer fuzz seed 11, cases 1544, 1773, 2061, 2241; fixed):
# with thin = 0 the checks let samples + burnin exceed 2^31 - 1 (no
# iteration runs), but the sampler then added them as ints, a signed
# overflow that is undefined behaviour; UBSan reported it under
# `make sanitize`, which runs this test. Every count
# at the ends of its range must end in a value or an R error with a message
# (and, under the sanitizer, without a report).
test_that("counts at the ends of their range end cleanly", {
  huge <- .Machine$integer.max
  counts <- list(c(2L, huge, 0L), c(huge - 1L, 1L, 0L), c(0L, huge, 0L), c(1L, huge - 1L, 1L),
                 c(huge - 1L, 0L, 1L), c(0L, 0L, huge), c(1L, 0L, huge))
  for (count in counts) {
    set.seed(2)
    system(sprintf("(sleep 0.3; kill -INT %d)", Sys.getpid()), wait = FALSE)
    result <- tryCatch(
      robust_outcome(call_island(robust_table, samples = count[1], burnin = count[2],
                                 thin = count[3])),
      interrupt = function(i) list(kind = "interrupted", message = character(), warnings = character()))
    tryCatch(Sys.sleep(0.5), interrupt = function(i) NULL)
    label <- paste(count, collapse = ", ")
    expect_true(result$kind %in% c("value", "error", "interrupted"), label = label)
    if (result$kind == "error") expect_true(informative(result$message), label = label)
  }
})
